#include "modem/atdialogue.h"

#include <algorithm>
#include <utility>

namespace {

const QByteArray kEscape = QByteArrayLiteral("\x1b\r");
const QByteArray kAttention = QByteArrayLiteral("AT\r\n");

} // namespace

QByteArray TrimChunk(const QByteArray& chunk)
{
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    qsizetype begin = 0;
    qsizetype end = chunk.size();
    while (begin < end && blank(chunk.at(begin)))
        ++begin;
    while (end > begin && blank(chunk.at(end - 1)))
        --end;
    return chunk.mid(begin, end - begin);
}

void AtCommandQueue::clear()
{
    m_entries.clear();
    m_index = -1;
}

AtCommandQueue::Step AtCommandQueue::pumpStep(const QByteArray& chunk)
{
    Step step;
    if (chunk.isEmpty() && !(m_index == -1 && !m_entries.isEmpty())) return step;
    step.proceed = true;
    ++m_index;
    if (m_index > count() - 1) clear();
    if (!m_entries.isEmpty()) step.write = m_entries.at(m_index);
    return step;
}

QByteArray pduSendCommand(int tpduLength)
{
    return "AT+CMGS=" + QByteArray::number(tpduLength) + '\r';
}

QByteArray textSendCommand(const QString& number)
{
    return "AT+CMGS=\"" + number.toLatin1() + "\"\r";
}

std::optional<AtFormat> formatSetBy(const QByteArray& sent)
{
    const QByteArray line = sent.trimmed().toUpper();
    if (line == "AT+CMGF=0") return AtFormat::Pdu;
    if (line == "AT+CMGF=1") return AtFormat::Text;
    return std::nullopt;
}

QByteArray formatCommand(AtFormat format)
{
    return format == AtFormat::Pdu ? QByteArrayLiteral("AT+CMGF=0\r\n") : QByteArrayLiteral("AT+CMGF=1\r\n");
}

bool AtDialogue::Answer::confirmsPart() const
{
    return !timedOut && result.kind == AtFinal::Ok && result.messageReference >= 0 &&
           awaitFor(entry.bytes) == AtAwait::SmsReport;
}

AtDialogue::AtDialogue(std::function<Clock::time_point()> clock) : m_clock(std::move(clock)) {}

bool AtDialogue::append(const AtEntry& entry)
{
    if ((entry.background ? count() : foregroundCount()) >= kCapacity) return false;
    const auto housekeeping =
        entry.background ? m_waiting.end()
                         : std::find_if(m_waiting.begin(), m_waiting.end(), [](const AtEntry& e) { return e.background; });
    m_waiting.insert(housekeeping, entry);
    return true;
}

std::optional<QByteArray> AtDialogue::sendAhead(const AtEntry& entry, bool writeNow)
{
    if (writeNow && !m_inFlight && m_sync == Sync::Done) {
        Step step;
        fly(entry, step);
        return step.write;
    }
    // The rest of a part under way goes first: its body has to follow its "AT+CMGS" line.
    const QString sending = m_inFlight ? m_inFlight->messageId : QString();
    qsizetype at = 0;
    while (!sending.isEmpty() && at < m_waiting.size() && m_waiting.at(at).messageId == sending)
        ++at;
    m_waiting.insert(at, entry);
    return std::nullopt;
}

int AtDialogue::count() const
{
    return static_cast<int>(m_waiting.size()) + (m_inFlight ? 1 : 0);
}

int AtDialogue::foregroundCount() const
{
    return count() - static_cast<int>(std::count_if(m_waiting.begin(), m_waiting.end(),
                                                    [](const AtEntry& e) { return e.background; }));
}

QList<QByteArray> AtDialogue::entries() const
{
    QList<QByteArray> list;
    if (m_inFlight) list.append(m_inFlight->bytes);
    for (const AtEntry& e : m_waiting)
        list.append(e.bytes);
    return list;
}

bool AtDialogue::isSending() const
{
    return m_inFlight && awaitFor(m_inFlight->bytes) != AtAwait::Result;
}

bool AtDialogue::awaitingSmsReport() const
{
    return m_inFlight && awaitFor(m_inFlight->bytes) == AtAwait::SmsReport;
}

void AtDialogue::clear()
{
    m_waiting.clear();
    m_inFlight.reset();
    m_gathered.clear();
    m_handedOn = 0;
    m_sync = Sync::Done;
    m_format = AtFormat::Any;
    m_own = false;
}

QList<AtEntry> AtDialogue::resynchronise()
{
    // A format switch of the pump's own is made again where it is still needed.
    if (m_inFlight && !m_own) m_waiting.prepend(*m_inFlight);
    m_inFlight.reset();
    m_own = false;
    m_format = AtFormat::Any;
    QList<AtEntry> dropped;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->messageId.isEmpty()) {
            ++it;
            continue;
        }
        dropped.append(*it);
        it = m_waiting.erase(it);
    }
    m_gathered.clear();
    m_handedOn = 0;
    m_sync = Sync::SendEscape;
    return dropped;
}

AtDialogue::Step AtDialogue::syncStep(const QByteArray& chunk)
{
    Step step;
    switch (m_sync) {
    case Sync::Done:
        break;
    case Sync::SendEscape:
        // Like the start of an idle pump: the rules see what came, the log an empty line.
        step.proceed = true;
        step.reply = TrimChunk(chunk);
        step.write = kEscape;
        m_sync = Sync::SendAttention;
        break;
    case Sync::SendAttention:
        // What answered ESC (an aborted send's OK, the echo) came on this tick and is not taken
        // for the answer to the "AT".
        step.proceed = true;
        step.reply = TrimChunk(chunk);
        step.write = kAttention;
        m_sync = Sync::AwaitOk;
        m_deadline = m_clock() + replyTimeout(kAttention);
        break;
    case Sync::AwaitOk: {
        m_gathered += chunk;
        const AtFinalResult result = findFinalResult(m_gathered, kAttention);
        if (!result.complete() && m_clock() < m_deadline) {
            step.reply = TrimChunk(m_gathered.mid(m_handedOn));
            step.proceed = !step.reply.isEmpty();
            m_handedOn = m_gathered.size();
            break;
        }
        step.proceed = true;
        step.reply = TrimChunk(m_gathered.mid(m_handedOn));
        m_gathered.clear();
        m_handedOn = 0;
        if (result.kind == AtFinal::Ok) {
            m_sync = Sync::Done;
            sendNext(step);
        } else {
            step.write = kEscape;
            m_sync = Sync::SendAttention;
        }
        break;
    }
    }
    return step;
}

AtDialogue::Step AtDialogue::step(const QByteArray& chunk)
{
    if (m_sync != Sync::Done) return syncStep(chunk);
    Step step;
    if (!m_inFlight) {
        // Idle: an unsolicited chunk goes to the rules; waiting entries start.
        const QByteArray trimmed = TrimChunk(chunk);
        if (trimmed.isEmpty() && m_waiting.isEmpty()) return step;
        step.proceed = true;
        step.reply = trimmed;
        sendNext(step);
        return step;
    }

    m_gathered += chunk;
    Answer answer{*m_inFlight, findFinalResult(m_gathered, m_inFlight->bytes), false};
    if (!answer.result.complete()) {
        if (m_clock() < m_deadline) {
            // A command's reply reaches the rules piece by piece as it comes, as it always did;
            // an SMS send's is gathered, so its report is seen behind the echo of the body.
            if (awaitFor(m_inFlight->bytes) == AtAwait::Result) {
                step.reply = TrimChunk(m_gathered.mid(m_handedOn));
                step.proceed = !step.reply.isEmpty();
                m_handedOn = m_gathered.size();
            }
            return step;
        }
        answer.timedOut = true;
    }
    step.proceed = true;
    step.reply = TrimChunk(m_gathered.mid(m_handedOn));
    m_gathered.clear();
    m_handedOn = 0;
    m_inFlight.reset();
    if (const std::optional<AtFormat> set = formatSetBy(answer.entry.bytes))
        m_format = answer.result.kind == AtFinal::Ok ? *set : AtFormat::Any;
    const bool own = std::exchange(m_own, false);
    // A message that failed sends nothing more on this attempt: after an "AT+CMGS" line without
    // its prompt the body would be taken as a command.
    if (answer.failed() && !answer.entry.messageId.isEmpty()) {
        step.dropped = dropMessage(answer.entry.messageId);
    } else if (own && answer.failed() && !m_waiting.isEmpty() && m_switchFor != AtFormat::Any &&
               m_waiting.first().format == m_switchFor) {
        // A command in the wrong format would be misread: the one that needed the switch is
        // given up.
        step.dropped.append(m_waiting.takeFirst());
    }
    // A prompt that comes late would take the next command as the text of an SMS: ESC cancels it.
    const bool cancelPrompt = answer.timedOut && awaitFor(answer.entry.bytes) == AtAwait::Prompt;
    step.answered = std::move(answer);
    sendNext(step);
    if (cancelPrompt) step.write = QByteArray(1, '\x1b') + step.write.value_or(QByteArray());
    return step;
}

void AtDialogue::sendNext(Step& step)
{
    if (m_waiting.isEmpty()) {
        // Nothing waits: the modem goes back to its resting format.
        if (m_rest != AtFormat::Any && m_format != AtFormat::Any && m_format != m_rest) {
            fly(AtEntry{formatCommand(m_rest)}, step);
            m_own = true;
            m_switchFor = AtFormat::Any;
        }
        return;
    }
    const AtEntry& next = m_waiting.first();
    if (next.format != AtFormat::Any && next.format != m_format) {
        // A switch for a message's part is that part's: if it fails, so does the attempt.
        fly(AtEntry{formatCommand(next.format), next.messageId, next.part}, step);
        m_own = true;
        m_switchFor = next.format;
        return;
    }
    fly(m_waiting.takeFirst(), step);
}

void AtDialogue::fly(const AtEntry& entry, Step& step)
{
    m_inFlight = entry;
    m_own = false;
    m_deadline = m_clock() + replyTimeout(entry.bytes);
    step.write = entry.bytes;
}

QList<AtEntry> AtDialogue::dropMessage(const QString& messageId)
{
    QList<AtEntry> dropped;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->messageId == messageId) {
            dropped.append(*it);
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}
