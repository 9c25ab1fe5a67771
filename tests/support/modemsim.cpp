/*
 * Simulates a strict GSM modem on a pseudo-terminal or a given device. Bytes read from the
 * descriptor are fed one at a time into a small state machine (command line, text SMS body, PDU
 * SMS body) that answers AT commands, keeps a SIM message store and records every transmission.
 * Output passes through stages: respond() collects immediate answers in m_pendingNow, schedule()
 * and scheduleCall() run them after a timer or at once, and writeOut() optionally splits them into
 * timed chunks before flush() writes them. Network answers are either timed or held until
 * releaseLater(). An epoch counter voids timers left over from before unplug().
 */
#include "support/modemsim.h"

#include "modem/pdu.h"
#include "modem/replyrules.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr char kCtrlZ = 26;
constexpr char kEsc = 27;

// A PDU line as line noise leaves it: a few characters in its middle are no longer hex.
QByteArray garbled(QByteArray pdu, bool garble)
{
    // Only PDUs longer than eight characters change: three characters from the middle are
    // overwritten and the length stays the same. For example, a 20-character PDU has positions 10
    // to 12 replaced.
    if (garble && pdu.size() > 8) pdu.replace(pdu.size() / 2, 3, "~\xff#");
    return pdu;
}

bool makeRaw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    // With VMIN and VTIME at zero a read returns at once with whatever is available, even nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

QByteArray unquoted(QByteArray s)
{
    s = s.trimmed();
    // Only a pair of quotes around the whole trimmed value is removed; a lone quote stays.
    if (s.size() >= 2 && s.startsWith('"') && s.endsWith('"')) return s.mid(1, s.size() - 2);
    return s;
}

QByteArray ucs2Hex(const QString& text)
{
    // Each UTF-16 code unit becomes four upper-case hex digits; 'A' (0x41) gives 0041.
    QByteArray hex;
    for (QChar c : text)
        hex += QByteArray::number(c.unicode(), 16).rightJustified(4, '0').toUpper();
    return hex;
}

QByteArray verboseError(int code)
{
    switch (code) {
    case 3:
        return "operation not allowed";
    case 4:
        return "operation not supported";
    case 16:
        return "incorrect password";
    case 100:
        return "unknown";
    case 302:
        return "operation not allowed";
    case 304:
        return "invalid PDU mode parameter";
    case 305:
        return "invalid text mode parameter";
    case 500:
        return "unknown error";
    default:
        return "unknown";
    }
}

// Answer lines for AT+CLAC, one command per line.
const char* const kCommandList[] = {
    "AT",      "ATA",         "ATD",     "ATDL",    "ATE",     "ATH",     "ATI",     "ATO",     "ATQ",
    "ATS0",    "ATV",         "ATZ",     "AT&C",    "AT&D",    "AT&F",    "AT&V",    "AT&W",    "AT+CBST",
    "AT+CCLK", "AT+CEER",     "AT+CFUN", "AT+CGMI", "AT+CGMM", "AT+CGMR", "AT+CGSN", "AT+CHUP", "AT+CIMI",
    "AT+CLAC", "AT+CLCC",     "AT+CLCK", "AT+CLIP", "AT+CMEE", "AT+CMGD", "AT+CMGF", "AT+CMGL", "AT+CMGR",
    "AT+CMGS", "AT+CMGW",     "AT+CMSS", "AT+CNMA", "AT+CNMI", "AT+COPS", "AT+CPAS", "AT+CPBR", "AT+CPBW",
    "AT+CPIN", "AT+CPMS",     "AT+CPWD", "AT+CREG", "AT+CSCA", "AT+CSCS", "AT+CSMP", "AT+CSQ",  "AT+CUSD",
    "AT+GMI",  "AT+GMM",      "AT+GMR",  "AT+GSN",  "AT+IPR",  "AT^SBV",  "AT^SCFG", "AT^SCTM", "AT^SMSO",
    "AT^SPIC", "AT^SYSSTART",
};

} // namespace

ModemSim::ModemSim(QObject* parent) : QObject(parent) {}

ModemSim::~ModemSim()
{
    if (m_fd >= 0) ::close(m_fd);
    if (m_keepAlive >= 0) ::close(m_keepAlive);
    // The link is removed only while it still points at this simulator's terminal, so a link
    // already replaced elsewhere is left alone.
    if (!m_link.isEmpty() && QFile::symLinkTarget(m_link) == m_slavePath) QFile::remove(m_link);
}

bool ModemSim::open()
{
    // The master end becomes m_fd, while the port under test opens the slave path.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return false;
    }
    char name[128] = {};
    if (::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return false;
    }
    // Our own descriptor on the terminal keeps it alive (no hang-up) while the port under test
    // opens and closes it, and carries the raw line settings in between.
    m_keepAlive = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_keepAlive < 0 || !makeRaw(m_keepAlive)) {
        ::close(master);
        return false;
    }
    // The optional link is recreated so that it points at the new slave path.
    if (!setUp(master, QString::fromLocal8Bit(name))) return false;
    if (!m_link.isEmpty()) {
        QFile::remove(m_link);
        if (!QFile::link(m_slavePath, m_link)) return false;
    }
    return true;
}

void ModemSim::unplug()
{
    // Bumping the epoch makes every timer callback and chunk release from before the unplug return
    // without acting.
    ++m_epoch;
    delete m_readNotifier;
    delete m_writeNotifier;
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    if (m_fd >= 0) ::close(m_fd);
    if (m_keepAlive >= 0) ::close(m_keepAlive);
    m_fd = -1;
    m_keepAlive = -1;
    if (!m_link.isEmpty()) QFile::remove(m_link);
    // All queued output, held answers and parse state are dropped, so the next open starts in
    // command state with nothing in flight.
    m_outBuf.clear();
    m_pieces.clear();
    m_pieceTimer = false;
    m_pendingNow.clear();
    m_held.clear();
    m_timers = 0;
    m_state = State::Command;
    m_line.clear();
    m_body.clear();
    m_afterCr = false;
    m_sending = false;
    m_discardLine = false;
    m_promptAt = -1;
}

bool ModemSim::replug()
{
    // Power-up settings are reset here rather than in unplug(), so unplug() alone keeps echo,
    // mode, PIN state and ringing as they were.
    if (m_fd >= 0) unplug();
    // Powered up afresh: echo on, text mode, the SIM locked again.
    m_echo = true;
    m_textMode = true;
    m_textFirstOctet = 17;
    m_indicate = false;
    m_simReady = false;
    m_ringing = false;
    return open();
}

void ModemSim::setChunkSize(int bytes, int delayMs)
{
    // A size of zero or less turns chunking off, and writeOut() then flushes each answer whole.
    m_chunkSize = bytes;
    m_chunkDelay = delayMs;
}

bool ModemSim::attach(const QString& device)
{
    // Unlike open(), this makes no keep-alive descriptor and no link.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (!makeRaw(fd)) {
        ::close(fd);
        return false;
    }
    return setUp(fd, device);
}

bool ModemSim::setUp(int fd, const QString& path)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The write notifier stays off until flush() leaves bytes unwritten, which avoids a stream of
    // writable events while nothing is queued.
    m_fd = fd;
    m_slavePath = path;
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ModemSim::onReadable);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &ModemSim::onWritable);
    return true;
}

void ModemSim::setIdentity(const QByteArray& manufacturer, const QByteArray& model, const QByteArray& imei)
{
    m_manufacturer = manufacturer;
    m_model = model;
    m_imei = imei;
}

void ModemSim::setUssd(const QString& text, bool ucs2)
{
    m_ussdText = text;
    m_ussdUcs2 = ucs2;
}

void ModemSim::addStoredMessage(const QByteArray& stat, const QByteArray& number, const QString& text)
{
    // Indices follow the store's size, so entries added to an empty store get 1, 2, 3. They carry
    // no PDU, so PDU-mode reads, lists and storedIncoming() ignore them.
    m_store.append({static_cast<int>(m_store.size()) + 1, stat, number, text});
}

int ModemSim::storedIncoming() const
{
    return static_cast<int>(
        std::count_if(m_store.begin(), m_store.end(), [](const Stored& m) { return !m.pdu.isEmpty(); }));
}

void ModemSim::deliverSms(const QByteArray& pdu)
{
    // Upper-cased to match the PDUs the simulator builds; the message waits in m_network while the
    // store is full.
    m_network.append({pdu.toUpper(), false});
    admitFromNetwork();
}

QList<QByteArray> ModemSim::deliverPdus(const QByteArray& number, const QString& text, int reference)
{
    // The parts of an SMS-SUBMIT with the fields an SMS-DELIVER has instead: no message reference,
    // no validity, the service centre's stamp.
    QList<QByteArray> out;
    for (const SmsPdu& submit : EncodeSmsSubmit(QString::fromLatin1(number), text, quint8(reference))) {
        // The leading octet is dropped, and the rebuilt PDU puts a zero in its place. In what
        // remains, index 2 holds the address's digit count.
        const QByteArray t = QByteArray::fromHex(submit.hex).mid(1);
        // Counts the length and type octets plus the packed digits: an 11-digit number gives 2 + 6
        // = 8 octets.
        const int daOctets = 2 + (static_cast<unsigned char>(t.at(2)) + 1) / 2;
        const QByteArray address = t.mid(2, daOctets);
        const QByteArray pidDcs = t.mid(2 + daOctets, 2);
        // Skipping PID, DCS and one validity octet leaves the user-data length and the user data.
        const QByteArray userData = t.mid(2 + daOctets + 3);
        // Only the submit's user-data-header bit 0x40 is kept, on top of 0x04, so the parts of a
        // long text still carry their headers.
        const char first = char(0x04 | (t.at(0) & 0x40));
        const QByteArray deliver =
            QByteArray(1, '\0') + first + address + pidDcs + QByteArray::fromHex("62214190035021") + userData;
        out.append(deliver.toHex().toUpper());
    }
    return out;
}

void ModemSim::deliverText(const QByteArray& number, const QString& text)
{
    for (const QByteArray& pdu : deliverPdus(number, text))
        deliverSms(pdu);
}

void ModemSim::deliverStatusReport(const QByteArray& pdu)
{
    m_network.append({pdu.toUpper(), true});
    admitFromNetwork();
}

void ModemSim::admitFromNetwork()
{
    // Waiting network messages enter the store in arrival order until m_capacity is reached; each
    // deletion calls this again, so the backlog fills the freed slots.
    while (!m_network.isEmpty() && m_store.size() < m_capacity) {
        const auto [pdu, report] = m_network.takeFirst();
        storeIncoming(pdu, report);
    }
}

void ModemSim::storeIncoming(const QByteArray& pdu, bool report)
{
    // Takes the lowest free index, so after deleting index 2 of 1..3 the next message gets 2
    // again.
    int index = 1;
    while (std::any_of(m_store.begin(), m_store.end(), [index](const Stored& m) { return m.index == index; }))
        ++index;
    m_store.append({index, "REC UNREAD", {}, {}, pdu, report});
    // The indication skips the answer delay and goes out only after AT+CNMI set its second field
    // to 1, and only while the port is open.
    if (m_indicate && m_fd >= 0)
        writeOut(QByteArray(report ? "\r\n+CDSI: \"SM\"," : "\r\n+CMTI: \"SM\",") +
                 QByteArray::number(index) + "\r\n");
}

// AT+CPMS, AT+CNMI, AT+CMGR, AT+CMGD and AT+CMGL in PDU mode; false for any other command.
bool ModemSim::storageCommand(const QByteArray& cmd, const QByteArray& args)
{
    // Only reads, deletes and PDU-mode lists can be made to fail once with the busy error; the
    // flag clears on first use.
    const bool storage =
        cmd.startsWith("+CMGR=") || cmd.startsWith("+CMGD=") || (cmd.startsWith("+CMGL") && !m_textMode);
    if (storage && m_busyOnce) {
        m_busyOnce = false;
        respond(cmsErrorReport(512));
        return true;
    }
    // With deletes held, the command gets no answer at all and the message stays stored.
    if (cmd.startsWith("+CMGD=") && m_holdDeletes) return true;
    if (cmd.startsWith("+CPMS=")) {
        // Usage is reported as used,total three times, e.g. 2,10,2,10,2,10 for two messages of
        // ten.
        const QByteArray used = QByteArray::number(m_store.size()) + "," + QByteArray::number(m_capacity);
        info("+CPMS: " + used + "," + used + "," + used);
        ok();
    } else if (cmd.startsWith("+CSMP=")) {
        // The first field becomes the first octet of text-mode submissions, which finishBody()
        // checks for a status-report request.
        m_textFirstOctet = cmd.mid(6).split(',').value(0).toInt();
        ok();
    } else if (cmd.startsWith("+CNMI=")) {
        const QList<QByteArray> f = cmd.mid(6).split(',');
        m_indicate = f.value(1).toInt() == 1;
        ok();
    } else if (cmd.startsWith("+CMGR=") || cmd.startsWith("+CMGD=")) {
        bool good = false;
        // The index comes from the original-case arguments after the six-character prefix; a
        // non-number or an unused index gives error 321.
        const int index = args.mid(6).split(',').value(0).trimmed().toInt(&good);
        const auto found = std::find_if(m_store.begin(), m_store.end(),
                                        [index](const Stored& m) { return m.index == index; });
        if (!good || found == m_store.end()) {
            respond(cmsErrorReport(321));
            return true;
        }
        if (cmd.startsWith("+CMGD=")) {
            // The deleted index is recorded before the slot is freed and waiting network messages
            // are admitted.
            m_deleted.append(index);
            m_store.erase(found);
            ok();
            admitFromNetwork();
            return true;
        }
        // Incoming PDUs are read in PDU mode only, as a strict modem with PDU-only storage.
        if (m_textMode || found->pdu.isEmpty()) {
            respond(cmsErrorReport(302));
            return true;
        }
        // Reading reports 0 for unread and marks the message read. The length counts the PDU's
        // octets minus one, so 40 hex characters give 19.
        const QByteArray stat = found->stat == "REC UNREAD" ? "0" : "1";
        found->stat = "REC READ";
        info("+CMGR: " + stat + ",," + QByteArray::number(found->pdu.size() / 2 - 1) + "\r\n" +
             garbled(found->pdu, m_garbledReads > 0));
        // One garbled read is used up per command, whether it reads one message or lists many.
        if (m_garbledReads > 0) --m_garbledReads;
        ok();
    } else if (cmd.startsWith("+CMGL") && !m_textMode) {
        const QByteArray which = cmd.mid(6).trimmed();
        // Only 4 (all), 0 (unread) and 1 (read) are accepted; listing 0 marks the listed messages
        // read.
        if (which != "4" && which != "0" && which != "1") {
            respond(cmsErrorReport(302));
            return true;
        }
        QByteArray out;
        for (Stored& m : m_store) {
            if (m.pdu.isEmpty()) continue;
            const QByteArray stat = m.stat == "REC UNREAD" ? "0" : "1";
            if (which != "4" && which != stat) continue;
            out += "\r\n+CMGL: " + QByteArray::number(m.index) + "," + stat + ",," +
                   QByteArray::number(m.pdu.size() / 2 - 1) + "\r\n" + garbled(m.pdu, m_garbledReads > 0);
            m.stat = "REC READ";
        }
        if (m_garbledReads > 0) --m_garbledReads;
        // An empty list answers with OK alone.
        if (!out.isEmpty()) respond(out + "\r\n");
        ok();
    } else {
        return false;
    }
    return true;
}

void ModemSim::ring()
{
    m_ringing = true;
    writeOut("\r\nRING\r\n");
}

void ModemSim::sendRaw(const QByteArray& bytes)
{
    writeOut(bytes);
}

void ModemSim::releaseLater()
{
    // The held list is swapped out first, so answers held again by a callback wait for the next
    // release instead of running now.
    const QList<std::function<void()>> held = std::exchange(m_held, {});
    for (const auto& deliver : held)
        deliver();
}

void ModemSim::clearRecords()
{
    // Only the records are cleared; stored messages, settings and queued output stay.
    m_transmissions.clear();
    m_pdus.clear();
    m_textMessages.clear();
    m_accepted.clear();
    m_abortedSends = 0;
    m_droppedBytes = 0;
}

int ModemSim::pendingAnswers() const
{
    // Counts running timers, plus one for unflushed output and one for unreleased chunks. Zero
    // means nothing more will appear on its own, apart from held answers.
    return m_timers + (m_outBuf.isEmpty() ? 0 : 1) + (m_pieces.isEmpty() ? 0 : 1);
}

void ModemSim::onReadable()
{
    char buf[512];
    const ssize_t n = ::read(m_fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // The other side is gone for good (a socat end closed); stop watching.
        m_readNotifier->setEnabled(false);
        return;
    }
    m_bytesReceived += n;
    // m_readBatch counts reads; the prompt callback stores its value when the prompt goes out.
    ++m_readBatch;
    if (trace) trace('<', QByteArray(buf, n));
    for (ssize_t i = 0; i < n; ++i)
        take(buf[i]);
    // Everything answered at once while parsing this read goes out as one block after the answer
    // delay.
    if (!m_pendingNow.isEmpty()) schedule(std::exchange(m_pendingNow, {}), m_answerDelay);
}

void ModemSim::onWritable()
{
    flush();
}

void ModemSim::take(char c)
{
    // After an aborted send, the rest of the interrupted line is discarded up to CR, Ctrl-Z or
    // Esc, and every byte counts as dropped.
    if (m_discardLine) {
        ++m_droppedBytes;
        if (c == '\r' || c == kCtrlZ || c == kEsc) m_discardLine = false;
        return;
    }
    // In strict mode, any byte arriving while a send's result is pending aborts the send with
    // error 500 and is itself dropped.
    if (m_strict && m_sending) {
        ++m_droppedBytes;
        abortSend();
        if (c != '\r' && c != kCtrlZ && c != kEsc) m_discardLine = true;
        return;
    }

    // The LF right after the CR that ended a command line belongs to that line; a strict modem
    // waiting for a body takes it as the body's first byte.
    if (m_afterCr) {
        m_afterCr = false;
        if (c == '\n' && !m_transmissions.isEmpty() && !(m_strict && m_state != State::Command)) {
            m_transmissions.last().append(c);
            return;
        }
    }

    if (m_state == State::Command) {
        if (c == '\r') {
            // The command is recorded with its CR before echo and handling, so transmissions keep
            // the order in which the bytes arrived.
            m_transmissions.append(m_line + '\r');
            m_afterCr = true;
            const QByteArray line = std::exchange(m_line, {});
            if (m_echo) respond(line + '\r');
            commandLine(line);
        } else if (c != '\n') {
            m_line.append(c);
        }
        return;
    }

    // Body bytes arriving while promptOut() is false are dropped and counted.
    if (m_strict && !promptOut()) {
        ++m_droppedBytes;
        return;
    }
    if (c == kCtrlZ || c == kEsc) {
        finishBody(c);
        return;
    }
    m_body.append(c);
    if (m_echo) respond(QByteArray(1, c));
    // In text mode each CR in the body gets a fresh continuation prompt.
    if (c == '\r' && m_state == State::SmsText) respond("\n> ");
}

void ModemSim::finishBody(char terminator)
{
    // The body is recorded with its terminator; Esc cancels the send and answers OK without
    // keeping a message or reporting a result.
    m_transmissions.append(m_body + terminator);
    const QByteArray body = std::exchange(m_body, {});
    const State state = std::exchange(m_state, State::Command);
    m_promptAt = -1;
    if (terminator == kEsc) {
        ok();
        return;
    }
    if (state == State::SmsPdu) {
        m_pdus.append(body);
        const QByteArray raw = QByteArray::fromHex(body);
        const bool hex = body.size() % 2 == 0 && std::all_of(body.begin(), body.end(), [](char ch) {
                             return std::isxdigit(static_cast<unsigned char>(ch));
                         });
        // The length given in AT+CMGS must equal the octets after the service-centre field: 00
        // followed by 20 octets gives 21 - 1 - 0 = 20.
        const int tpduLength = raw.isEmpty() ? -1 : raw.size() - 1 - static_cast<unsigned char>(raw.at(0));
        if (!hex || tpduLength != m_pduLength) {
            report(cmsError(304), {});
            return;
        }
    } else {
        m_textMessages.append({m_smsNumber, body});
    }
    // Forced failures come first: m_errorsBeforeSuccess fails one send per count, and after that a
    // nonzero m_smsError fails every send.
    if (m_errorsBeforeSuccess > 0) {
        --m_errorsBeforeSuccess;
        report(cmsErrorReport(500), {});
        return;
    }
    if (m_smsError != 0) {
        report(cmsError(m_smsError), {});
        return;
    }
    // The reference wraps from 255 to 0, and the body is handed on as the accepted message.
    m_mr = (m_mr + 1) % 256;
    report("\r\n+CMGS: " + QByteArray::number(m_mr) + "\r\n\r\nOK\r\n", body);
    // The status-report bit of an SMS-SUBMIT (text mode: AT+CSMP) asks the network to say what
    // became of it.
    QByteArray tpdu = QByteArray::fromHex(body);
    // Text mode has no TPDU, so a minimal one is built from AT+CSMP's first octet and the number.
    // Digits are swapped in pairs and padded with F, so 12345 becomes 2143F5; the type is 91 with
    // a leading + and 81 without.
    if (state == State::SmsText) {
        const QByteArray digits = QByteArray(m_smsNumber).replace("+", "");
        QByteArray swapped;
        for (int i = 0; i < digits.size(); i += 2)
            swapped += QByteArray(1, i + 1 < digits.size() ? digits.at(i + 1) : 'F') + digits.at(i);
        tpdu = QByteArray::fromHex("00" + QByteArray::number(m_textFirstOctet, 16).rightJustified(2, '0') +
                                   "00" + QByteArray::number(digits.size(), 16).rightJustified(2, '0') +
                                   (m_smsNumber.startsWith('+') ? "91" : "81") + swapped);
    }
    // first skips the service-centre field; a report is built only when m_deliveryStatus is set
    // and that octet has bit 0x20.
    const int first = tpdu.isEmpty() ? -1 : 1 + static_cast<unsigned char>(tpdu.at(0));
    if (m_deliveryStatus >= 0 && first > 0 && first < tpdu.size() &&
        (static_cast<unsigned char>(tpdu.at(first)) & 0x20)) {
        // SMS-STATUS-REPORT: TP-MR, the recipient as the submission named it, two stamps, TP-ST.
        const int daLength =
            first + 2 < tpdu.size() ? 2 + (static_cast<unsigned char>(tpdu.at(first + 2)) + 1) / 2 : 0;
        const QByteArray recipient = tpdu.mid(first + 2, daLength);
        const QByteArray stamp = QByteArray::fromHex("62214190035021");
        const QByteArray sr =
            QByteArray(1, '\0') + '\x06' + char(m_mr) + recipient + stamp + stamp + char(m_deliveryStatus);
        const QByteArray hex = sr.toHex().toUpper();
        // The report is timed at m_laterDelay plus 50 ms, or 50 ms when later answers are held,
        // and enters the store as a network message.
        scheduleCall([this, hex] { deliverStatusReport(hex); }, std::max(m_laterDelay, 0) + 50);
    }
}

void ModemSim::report(const QByteArray& bytes, const QByteArray& acceptedBody)
{
    if (m_silent) return;
    // m_sending marks the result as outstanding, and the generation lets a callback from an
    // aborted or superseded send recognise itself.
    m_sending = true;
    const int generation = ++m_sendGeneration;
    deliverLater([this, bytes, acceptedBody, generation] {
        // A send aborted in the meantime reports nothing more.
        if (m_strict && (!m_sending || generation != m_sendGeneration)) return;
        if (generation == m_sendGeneration) m_sending = false;
        // Error reports pass a null body, so nothing counts as accepted.
        if (!acceptedBody.isNull()) m_accepted.append(acceptedBody);
        writeOut(bytes);
    });
}

void ModemSim::abortSend()
{
    // Bumping the generation makes the pending report stale; the error joins the immediate output.
    m_sending = false;
    ++m_sendGeneration;
    ++m_abortedSends;
    respond(cmsErrorReport(500));
}

void ModemSim::sendPrompt()
{
    if (m_silent) return;
    // What is due before the prompt (the echo) goes first; the prompt's place in the output is
    // known once it is handed over, and it is out once the bytes up to there are written.
    if (!m_pendingNow.isEmpty()) schedule(std::exchange(m_pendingNow, {}), m_answerDelay);
    // The prompt's position is unknown until its callback runs, and m_enqueued then marks where
    // the prompt ends in the output.
    m_promptAt = -1;
    scheduleCall(
        [this] {
            writeOut("\r\n> ");
            m_promptAt = m_enqueued;
            m_promptBatch = m_readBatch;
        },
        m_answerDelay);
}

void ModemSim::commandLine(const QByteArray& rawLine)
{
    // Trimmed lines not starting with AT, in any case, are ignored without an answer.
    const QByteArray line = rawLine.trimmed();
    if (line.isEmpty()) return;
    if (!line.toUpper().startsWith("AT")) return; // characters before "AT" are not a command
    const QByteArray args = line.mid(2);
    // cmd is upper-cased for matching, while args keeps the original case for numbers, PINs and
    // indices.
    const QByteArray cmd = args.toUpper();

    // Storage commands are tried first, so their PDU-mode CMGL handling takes precedence over the
    // text-mode listing below.
    if (storageCommand(cmd, args)) {
        // the SIM storage answered
    } else if (cmd.isEmpty() || cmd == "Z" || cmd == "&F") {
        ok();
    } else if (cmd == "E0" || cmd == "E1" || cmd == "E") {
        m_echo = cmd == "E1";
        ok();
    } else if (cmd == "I" || cmd == "I0") {
        info(m_manufacturer + "\r\n" + m_model + "\r\nREVISION 02.000");
        ok();
    } else if (cmd.startsWith("+CMEE=")) {
        bool good = false;
        const int n = cmd.mid(6).toInt(&good);
        if (good && n >= 0 && n <= 2) {
            m_cmee = n;
            ok();
        } else {
            cmeError(4);
        }
    } else if (cmd == "+CMGF?") {
        info("+CMGF: " + QByteArray(m_textMode ? "1" : "0"));
        ok();
    } else if (cmd == "+CMGF=0" || cmd == "+CMGF=1") {
        m_textMode = cmd.endsWith('1');
        ok();
    } else if (cmd == "+CPIN?") {
        info(m_simReady ? "+CPIN: READY" : "+CPIN: SIM PIN");
        ok();
    } else if (cmd.startsWith("+CPIN=")) {
        const QByteArray given = unquoted(args.mid(6).split(',').value(0));
        // An empty PIN never unlocks, whatever m_pin holds.
        if (!given.isEmpty() && given == m_pin) {
            m_simReady = true;
            ok();
        } else {
            cmeError(16);
        }
    } else if (cmd == "+COPS?") {
        info("+COPS: 0,0,\"" + m_operator + "\"");
        ok();
    } else if (cmd == "+CSQ") {
        info("+CSQ: " + m_csq);
        ok();
    } else if (cmd == "+CGMI" || cmd == "+GMI") {
        info(m_manufacturer);
        ok();
    } else if (cmd == "+CGMM" || cmd == "+GMM") {
        info(m_model);
        ok();
    } else if (cmd == "+CGSN" || cmd == "+GSN") {
        info(m_imei);
        ok();
    } else if (cmd == "+CLAC") {
        QByteArray all;
        for (const char* c : kCommandList)
            all += QByteArray(all.isEmpty() ? "" : "\r\n") + c;
        info(all);
        ok();
    } else if (cmd.startsWith("+CSCS")) {
        ok();
    } else if (cmd.startsWith("+CMGS=")) {
        const QByteArray arg = args.mid(6).trimmed();
        // In text mode the argument is the quoted number; in PDU mode it is the TPDU length that
        // finishBody() checks.
        if (m_textMode) {
            m_smsNumber = unquoted(arg.split(',').value(0));
            m_state = State::SmsText;
            sendPrompt();
        } else {
            bool good = false;
            m_pduLength = arg.toInt(&good);
            if (!good || m_pduLength <= 0) {
                respond(cmsError(304));
                return;
            }
            m_state = State::SmsPdu;
            sendPrompt();
        }
    } else if (cmd == "+CMGL" || cmd.startsWith("+CMGL=")) {
        // A bare AT+CMGL lists unread messages; the status is matched case-sensitively against the
        // original arguments.
        const QByteArray stat = cmd == "+CMGL" ? QByteArray("REC UNREAD") : unquoted(args.mid(6));
        static const QList<QByteArray> known = {"ALL", "REC UNREAD", "REC READ", "STO UNSENT", "STO SENT"};
        if (!known.contains(stat)) {
            respond(cmsError(302));
            return;
        }
        respond(listMessages(stat));
        ok();
    } else if (cmd.startsWith("+CUSD=")) {
        ok();
        // The USSD answer follows OK as a later network answer, and only when the first parameter
        // starts with 1.
        if (cmd.mid(6).startsWith('1')) later(ussdAnswer());
    } else if (cmd == "A") {
        if (m_ringing) {
            m_ringing = false;
            ok();
        } else {
            respond("\r\nNO CARRIER\r\n");
        }
    } else if (cmd == "H" || cmd == "H0" || cmd == "+CHUP") {
        m_ringing = false;
        ok();
    } else if (cmd == "DL" || cmd == "DL;") {
        // Redial uses the last voice number; with none dialled yet the answer is NO CARRIER.
        if (m_lastDialled.isEmpty())
            respond("\r\nNO CARRIER\r\n");
        else
            later("\r\n" + m_dialResult + "\r\n");
    } else if (cmd.startsWith('D')) {
        const QByteArray number = args.mid(1);
        // A number starting with * or # and ending with #; is a USSD request; any other number
        // needs a trailing ; to count as a voice call.
        if ((number.startsWith('*') || number.startsWith('#')) && number.endsWith("#;")) {
            ok();
            later(ussdAnswer());
        } else if (number.size() > 1 && number.endsWith(';')) {
            m_lastDialled = number.chopped(1);
            later("\r\n" + m_dialResult + "\r\n");
        } else {
            respond("\r\nNO CARRIER\r\n"); // data calls are not served
        }
    } else {
        cmeError(100);
    }
}

QByteArray ModemSim::ussdAnswer() const
{
    // UCS2 text is sent as hex with scheme 72, any other text in the modem text encoding with
    // scheme 15.
    const QByteArray text = m_ussdUcs2 ? ucs2Hex(m_ussdText) : EncodeModemText(m_ussdText);
    return "\r\n+CUSD: 0,\"" + text + "\"," + (m_ussdUcs2 ? "72" : "15") + "\r\n";
}

// Received entries carry a fixed timestamp field. Every listed unread entry becomes read, so a
// second REC UNREAD list comes back empty.
QByteArray ModemSim::listMessages(const QByteArray& stat)
{
    QByteArray out;
    for (Stored& m : m_store) {
        if (stat != "ALL" && m.stat != stat) continue;
        const bool received = m.stat.startsWith("REC");
        out += "\r\n+CMGL: " + QByteArray::number(m.index) + ",\"" + m.stat + "\",\"" + m.number + "\"," +
               (received ? ",\"24/12/11,09:05:03+12\"" : "") + "\r\n" + EncodeModemText(m.text);
        if (m.stat == "REC UNREAD") m.stat = "REC READ";
    }
    if (!out.isEmpty()) out += "\r\n";
    return out;
}

void ModemSim::cmeError(int code)
{
    // The level set by AT+CMEE picks plain ERROR, the numeric code or its wording.
    if (m_cmee == 0)
        respond("\r\nERROR\r\n");
    else if (m_cmee == 1)
        respond("\r\n+CME ERROR: " + QByteArray::number(code) + "\r\n");
    else
        respond("\r\n+CME ERROR: " + verboseError(code) + "\r\n");
}

QByteArray ModemSim::cmsError(int code) const
{
    // cmsError honours CMEE=0 with plain ERROR, while cmsErrorReport gives a +CMS ERROR even then.
    if (m_cmee == 0) return "\r\nERROR\r\n";
    return cmsErrorReport(code);
}

QByteArray ModemSim::cmsErrorReport(int code) const
{
    if (m_cmee == 2) return "\r\n+CMS ERROR: " + verboseError(code) + "\r\n";
    return "\r\n+CMS ERROR: " + QByteArray::number(code) + "\r\n";
}

void ModemSim::respond(const QByteArray& bytes)
{
    // Immediate answers are only collected here; the read handler, sendPrompt() or deliverLater()
    // sends them.
    if (!m_silent) m_pendingNow += bytes;
}

void ModemSim::later(const QByteArray& bytes)
{
    if (m_silent) return;
    deliverLater([this, bytes] { writeOut(bytes); });
}

void ModemSim::deliverLater(std::function<void()> deliver)
{
    // Whatever the modem says at once goes out before the network's answer.
    if (!m_pendingNow.isEmpty()) schedule(std::exchange(m_pendingNow, {}), m_answerDelay);
    // A negative later delay holds the answer until releaseLater(). Otherwise it comes after the
    // answer delay plus the later delay, so it never overtakes the immediate part.
    if (m_laterDelay < 0)
        m_held.append(std::move(deliver));
    else
        scheduleCall(std::move(deliver), m_answerDelay + m_laterDelay);
}

void ModemSim::schedule(const QByteArray& bytes, int delayMs)
{
    scheduleCall([this, bytes] { writeOut(bytes); }, delayMs);
}

void ModemSim::scheduleCall(std::function<void()> call, int delayMs)
{
    // A zero or negative delay runs the call at once, without counting it in m_timers.
    if (delayMs <= 0) {
        call();
        return;
    }
    ++m_timers;
    QTimer::singleShot(delayMs, this, [this, call = std::move(call), epoch = m_epoch] {
        // Calls from before an unplug neither run nor touch the timer count, which unplug() has
        // already reset.
        if (epoch != m_epoch) return;
        --m_timers;
        call();
    });
}

void ModemSim::writeOut(const QByteArray& bytes)
{
    // m_enqueued counts every byte handed over, chunked or not, which gives output positions such
    // as the prompt's.
    m_enqueued += bytes.size();
    if (m_chunkSize <= 0) {
        m_outBuf += bytes;
        flush();
        return;
    }
    m_pieces += bytes;
    // While a chunk timer is running, new bytes join the pieces and leave with its later chunks.
    if (!m_pieceTimer) releasePiece();
}

void ModemSim::releasePiece()
{
    // Each release moves at most m_chunkSize bytes: 10 bytes with size 4 go out as 4, 4 and 2,
    // with m_chunkDelay between them.
    m_outBuf += m_pieces.left(m_chunkSize);
    m_pieces.remove(0, std::min<qsizetype>(m_chunkSize, m_pieces.size()));
    flush();
    m_pieceTimer = !m_pieces.isEmpty();
    if (!m_pieceTimer) return;
    QTimer::singleShot(m_chunkDelay, this, [this, epoch = m_epoch] {
        if (epoch == m_epoch) releasePiece();
    });
}

void ModemSim::flush()
{
    // Writes until the buffer is empty or the terminal takes no more. EINTR retries, while zero or
    // any other failure leaves the rest for the write notifier.
    while (!m_outBuf.isEmpty() && m_fd >= 0) {
        const ssize_t n = ::write(m_fd, m_outBuf.constData(), static_cast<size_t>(m_outBuf.size()));
        if (n > 0) {
            if (trace) trace('>', m_outBuf.left(n));
            m_bytesWritten += n;
            m_outBuf.remove(0, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (m_writeNotifier) m_writeNotifier->setEnabled(!m_outBuf.isEmpty());
}
