#include "modem/atdialogue.h"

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

bool AtDialogue::Answer::confirmsPart() const
{
    return !timedOut && result.kind == AtFinal::Ok && result.messageReference >= 0 &&
           awaitFor(entry.bytes) == AtAwait::SmsReport;
}

AtDialogue::AtDialogue(std::function<Clock::time_point()> clock) : m_clock(std::move(clock)) {}

bool AtDialogue::append(const AtEntry& entry)
{
    if (count() >= kCapacity) return false;
    m_waiting.append(entry);
    return true;
}

int AtDialogue::count() const
{
    return static_cast<int>(m_waiting.size()) + (m_inFlight ? 1 : 0);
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
}

QList<AtEntry> AtDialogue::resynchronise()
{
    if (m_inFlight) m_waiting.prepend(*std::exchange(m_inFlight, std::nullopt));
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
    // A message that failed sends nothing more on this attempt: after an "AT+CMGS" line without
    // its prompt the body would be taken as a command.
    if (answer.failed() && !answer.entry.messageId.isEmpty())
        step.dropped = dropMessage(answer.entry.messageId);
    // A prompt that comes late would take the next command as the text of an SMS: ESC cancels it.
    const bool cancelPrompt = answer.timedOut && awaitFor(answer.entry.bytes) == AtAwait::Prompt;
    step.answered = std::move(answer);
    sendNext(step);
    if (cancelPrompt) step.write = QByteArray(1, '\x1b') + step.write.value_or(QByteArray());
    return step;
}

void AtDialogue::sendNext(Step& step)
{
    if (m_waiting.isEmpty()) return;
    m_inFlight = m_waiting.takeFirst();
    m_deadline = m_clock() + replyTimeout(m_inFlight->bytes);
    step.write = m_inFlight->bytes;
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
