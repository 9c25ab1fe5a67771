#include "web/webstate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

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

QJsonObject channelJson(const WebChannel& c)
{
    return QJsonObject{
        {QStringLiteral("caption"), c.caption}, {QStringLiteral("value"), c.value},
        {QStringLiteral("time"), c.time},       {QStringLiteral("min"), c.min},
        {QStringLiteral("max"), c.max},         {QStringLiteral("alarm"), c.alarm},
        {QStringLiteral("ack"), c.ack},         {QStringLiteral("stale"), c.stale},
    };
}

// An item as [id, value, time, quality]: 10,000 of them stay small.
QJsonArray itemJson(const WebItem& i)
{
    return QJsonArray{i.id, i.value, i.time, i.quality};
}

// The fields of b that differ from a.
QJsonObject changed(const QJsonObject& a, const QJsonObject& b)
{
    QJsonObject out;
    for (auto it = b.begin(); it != b.end(); ++it)
        if (a.value(it.key()) != it.value()) out.insert(it.key(), it.value());
    return out;
}

QString escaped(const QString& s)
{
    return s.toHtmlEscaped();
}

} // namespace

bool IsStale(const QDateTime& time, const QDateTime& now, int intervalMs)
{
    if (!time.isValid() || !now.isValid()) return false;
    return time.msecsTo(now) > 3 * qint64(intervalMs);
}

QByteArray WebSnapshotMessage(const WebState& state, int intervalMs, bool writes)
{
    QJsonArray channels;
    for (const WebChannel& c : state.channels)
        channels.append(channelJson(c));
    QJsonArray items;
    for (const WebItem& i : state.items)
        items.append(itemJson(i));
    const QJsonObject message{
        {QStringLiteral("type"), QStringLiteral("snapshot")},
        {QStringLiteral("interval"), intervalMs},
        {QStringLiteral("writes"), writes},
        {QStringLiteral("health"), healthJson(state.health)},
        {QStringLiteral("channels"), channels},
        {QStringLiteral("items"), items},
    };
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

std::optional<QByteArray> WebDeltaMessage(const WebState& before, const WebState& after, int intervalMs,
                                          bool writes)
{
    if (before.layout != after.layout || before.channels.size() != after.channels.size() ||
        before.items.size() != after.items.size())
        return WebSnapshotMessage(after, intervalMs, writes);

    QJsonObject message;
    if (!(before.health == after.health)) {
        message.insert(QStringLiteral("health"),
                       changed(healthJson(before.health), healthJson(after.health)));
    }
    QJsonObject channels;
    for (size_t r = 0; r < after.channels.size(); ++r) {
        if (before.channels[r] == after.channels[r]) continue;
        channels.insert(QString::number(r),
                        changed(channelJson(before.channels[r]), channelJson(after.channels[r])));
    }
    if (!channels.isEmpty()) message.insert(QStringLiteral("channels"), channels);
    QJsonObject items;
    for (size_t r = 0; r < after.items.size(); ++r) {
        if (before.items[r] == after.items[r]) continue;
        items.insert(QString::number(r), itemJson(after.items[r]));
    }
    if (!items.isEmpty()) message.insert(QStringLiteral("items"), items);
    if (message.isEmpty()) return std::nullopt;
    message.insert(QStringLiteral("type"), QStringLiteral("delta"));
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QByteArray WebPlainTables(const WebState& state)
{
    const WebHealth& h = state.health;
    QString out;
    out += QStringLiteral("<table class=\"plain\"><caption>Состояние</caption>");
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
    return out.toUtf8();
}
