/*
 * Turns the page's WebState into what a browser is sent: a full JSON snapshot on connecting, a
 * delta holding only what changed between two states, and plain HTML tables for a client without
 * scripts. IsStale sets the stale flag shown for a value. Health and channels are built as
 * QJsonObject. Items, which may be very many, are written by hand as one flat array. Both messages
 * serialise compact JSON, cut off its closing brace, append an "items" array and close the object
 * again. WebDeltaMessage sends a snapshot whenever the layout or a row count differs, so the
 * row-by-row comparison only runs on states of the same shape.
 */
#include "web/webstate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

// These keys are what the page reads. A health field left out here is sent neither in snapshots
// nor in deltas, because changed() only diffs these objects.
QJsonObject healthJson(const WebHealth& h)
{
    return QJsonObject{
        {QStringLiteral("opcState"), h.opcState},
        {QStringLiteral("opcServer"), h.opcServer},
        {QStringLiteral("opcLastChange"), h.opcLastChange},
        {QStringLiteral("modemPort"), h.modemPort},
        {QStringLiteral("modemState"), h.modemState},
        {QStringLiteral("modemSignal"), h.modemSignal},
        {QStringLiteral("modemOperator"), h.modemOperator},
        {QStringLiteral("smsWaiting"), h.smsWaiting},
        {QStringLiteral("smsFailed"), h.smsFailed},
        {QStringLiteral("smsDelivered"), h.smsDelivered},
        {QStringLiteral("peers"), QJsonArray::fromStringList(h.peers)},
        {QStringLiteral("mqtt"), h.mqtt},
        {QStringLiteral("uptime"), h.uptimeSeconds},
    };
}

// A channel field must have a key here to reach the page. The delta for a channel row is the diff
// of two of these objects.
QJsonObject channelJson(const WebChannel& c)
{
    return QJsonObject{
        {QStringLiteral("caption"), c.caption}, {QStringLiteral("value"), c.value},
        {QStringLiteral("time"), c.time},       {QStringLiteral("min"), c.min},
        {QStringLiteral("max"), c.max},         {QStringLiteral("alarm"), c.alarm},
        {QStringLiteral("ack"), c.ack},         {QStringLiteral("stale"), c.stale},
    };
}

// A JSON string of the text, written straight into out: 10,000 items a delta are too many for
// QJsonObject.
void appendString(QByteArray& out, const QString& text)
{
    out += '"';
    // Plain ASCII, the common case, is written without a UTF-8 copy of its own.
    const bool plain = std::all_of(text.cbegin(), text.cend(), [](QChar ch) {
        const char16_t u = ch.unicode();
        return u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
    });
    if (plain) {
        // Each unit is below 0x80, so narrowing it to one byte is exact and the string needs
        // exactly text.size() bytes.
        const qsizetype at = out.size();
        out.resize(at + text.size());
        char* to = out.data() + at;
        for (QChar ch : text)
            *to++ = char(ch.unicode());
        out += '"';
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    // The bytes of a multi-byte UTF-8 sequence are all 0x80 or above, so they pass through
    // unchanged. Only ASCII controls and the two specials are escaped.
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

// Items as one flat array of [row, value, time, quality] runs.
void appendItem(QByteArray& out, size_t row, const WebItem& i, bool withId)
{
    // The caller must already have written the opening '['. The first run follows it directly and
    // every later run gets a comma.
    if (out.back() != '[') out += ',';
    out += QByteArray::number(qulonglong(row));
    out += ',';
    // Snapshots add the id after the row, giving runs of five fields; deltas keep four. For
    // example, row 3 with value "12.5", time "10:00" and quality 192 gives 3,"12.5","10:00",192.
    if (withId) {
        appendString(out, i.id);
        out += ',';
    }
    appendString(out, i.value);
    out += ',';
    appendString(out, i.time);
    out += ',';
    out += QByteArray::number(i.quality);
}

// The fields of b that differ from a.
QJsonObject changed(const QJsonObject& a, const QJsonObject& b)
{
    QJsonObject out;
    // Only keys of b are walked. Both objects come from the same builder, so they have the same
    // keys, and a field present only in a would go unreported.
    for (auto it = b.begin(); it != b.end(); ++it)
        if (a.value(it.key()) != it.value()) out.insert(it.key(), it.value());
    return out;
}

QString escaped(const QString& s)
{
    return s.toHtmlEscaped();
}

} // namespace

bool IsStale(bool hasValue, int quality, const WebSource& source, const QDateTime& now, qint64 silenceMs)
{
    // A row with no value is never stale, not even when the session is down.
    if (!hasValue) return false;
    if (!source.sessionUp) return true;
    // OPC quality: the two high bits 00 are bad (01 uncertain, 11 good).
    if ((quality & 0xC0) == 0) return true;
    // With no pass yet (lastPass invalid), silence cannot make a value stale. The comparison is
    // strict, so a gap of exactly silenceMs is still fresh.
    return source.lastPass.isValid() && now.isValid() && source.lastPass.msecsTo(now) > silenceMs;
}

QByteArray WebSnapshotMessage(const WebState& state, int intervalMs, bool writes)
{
    QJsonArray channels;
    for (const WebChannel& c : state.channels)
        channels.append(channelJson(c));
    const QJsonObject head{
        {QStringLiteral("type"), QStringLiteral("snapshot")},
        {QStringLiteral("interval"), intervalMs},
        {QStringLiteral("writes"), writes},
        {QStringLiteral("health"), healthJson(state.health)},
        {QStringLiteral("channels"), channels},
    };
    QByteArray out = QJsonDocument(head).toJson(QJsonDocument::Compact);
    // Compact JSON ends in '}'. Chopping it lets "items" follow "channels" inside the same object.
    out.chop(1);
    // The 48 bytes per item are a rough guess, made to avoid repeated growth while thousands of
    // runs are appended.
    out.reserve(out.size() + qsizetype(state.items.size()) * 48);
    out += ",\"items\":[";
    for (size_t r = 0; r < state.items.size(); ++r)
        appendItem(out, r, state.items[r], true);
    out += "]}";
    return out;
}

std::optional<QByteArray> WebDeltaMessage(const WebState& before, const WebState& after, int intervalMs,
                                          bool writes, const std::vector<int>* itemRows)
{
    // A change of shape yields a full snapshot message, not a delta, so the rows compared below
    // always exist on both sides.
    if (before.layout != after.layout || before.channels.size() != after.channels.size() ||
        before.items.size() != after.items.size())
        return WebSnapshotMessage(after, intervalMs, writes);

    QJsonObject message;
    // Comparing the structs first skips building two JSON objects when the health did not move.
    if (!(before.health == after.health)) {
        message.insert(QStringLiteral("health"),
                       changed(healthJson(before.health), healthJson(after.health)));
    }
    QJsonObject channels;
    for (size_t r = 0; r < after.channels.size(); ++r) {
        if (before.channels[r] == after.channels[r]) continue;
        // Channels are keyed by their row index as a string ("0", "1", …), and each holds only its
        // changed fields.
        channels.insert(QString::number(r),
                        changed(channelJson(before.channels[r]), channelJson(after.channels[r])));
    }
    if (!channels.isEmpty()) message.insert(QStringLiteral("channels"), channels);
    QByteArray items = "[";
    const auto item = [&](size_t r) {
        if (!(before.items[r] == after.items[r])) appendItem(items, r, after.items[r], false);
    };
    // Only the listed rows are compared, so a change on an unlisted row is not sent. Rows outside
    // 0..size-1 are skipped.
    if (itemRows) {
        items.reserve(qsizetype(itemRows->size()) * 32);
        for (int r : *itemRows)
            if (r >= 0 && size_t(r) < after.items.size()) item(size_t(r));
    } else {
        for (size_t r = 0; r < after.items.size(); ++r)
            item(r);
    }
    // An items buffer of size 1 holds just "[". With no health, channel or item change, nothing is
    // sent.
    if (message.isEmpty() && items.size() == 1) return std::nullopt;
    message.insert(QStringLiteral("type"), QStringLiteral("delta"));
    QByteArray out = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // Without changed items the message has no "items" key. Otherwise the buffer's "[" opens the
    // array and "]}" closes both the array and the object.
    if (items.size() > 1) {
        out.chop(1);
        out += ",\"items\":" + items + "]}";
    }
    return out;
}

QByteArray WebPlainTables(const WebState& state)
{
    const WebHealth& h = state.health;
    QString out;
    out += QStringLiteral("<table class=\"plain\"><caption>Состояние</caption>");
    // Both cells are HTML-escaped, so tag text or ampersands in captions or values show as text.
    const auto row = [&](const QString& name, const QString& value) {
        out += QStringLiteral("<tr><th>%1</th><td>%2</td></tr>").arg(escaped(name), escaped(value));
    };
    row(QStringLiteral("OPC"), h.opcState + QLatin1Char(' ') + h.opcServer);
    row(QStringLiteral("Последнее изменение"), h.opcLastChange);
    row(QStringLiteral("Модем"), h.modemPort + QLatin1Char(' ') + h.modemState);
    row(QStringLiteral("Сигнал"), h.modemSignal);
    row(QStringLiteral("Оператор"), h.modemOperator);
    row(QStringLiteral("SMS ждут / не отправлены / доставлены"),
        QStringLiteral("%1 / %2 / %3").arg(h.smsWaiting).arg(h.smsFailed).arg(h.smsDelivered));
    row(QStringLiteral("TCP"), h.peers.join(QStringLiteral(", ")));
    row(QStringLiteral("MQTT"), h.mqtt);
    row(QStringLiteral("Работает, с"), QString::number(h.uptimeSeconds));
    out += QStringLiteral("</table>\n<table class=\"plain\"><caption>Каналы</caption><tr><th>Канал</th>"
                          "<th>Значение</th><th>Время</th><th>MIN</th><th>MAX</th><th>Авария</th></tr>");
    for (const WebChannel& c : state.channels) {
        // Stale, ack and the items' quality are not shown in the plain tables. The alarm cell
        // reads "да" or stays empty.
        out += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td></tr>")
                   .arg(escaped(c.caption), escaped(c.value), escaped(c.time), escaped(c.min), escaped(c.max),
                        c.alarm ? QStringLiteral("да") : QString());
    }
    out += QStringLiteral("</table>\n<table class=\"plain\"><caption>Теги</caption><tr><th>Тег</th>"
                          "<th>Значение</th><th>Время</th></tr>");
    for (const WebItem& i : state.items) {
        out += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td></tr>")
                   .arg(escaped(i.id), escaped(i.value), escaped(i.time));
    }
    out += QStringLiteral("</table>\n");
    // Built as a QString for the Cyrillic captions, then sent as UTF-8.
    return out.toUtf8();
}
