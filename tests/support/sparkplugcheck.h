/*
 * Helpers for tests that check Sparkplug traffic: an MQTT listener that records and sends messages
 * through a broker, a check for whether the Node.js Tahu decoder can run, a call into that
 * decoder, and two macros that turn listener failures into test failures. The listener's network
 * thread appends to a mutex-guarded list while the test thread waits on that list with
 * QTest::qWaitFor. take and takeBytes keep one read position per message type, so consecutive
 * calls return successive messages of that type. connect must succeed before take, count or
 * command are used.
 */
#pragma once

#include "mqtt/sparkplug.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <mosquitto.h>

#include <atomic>
#include <optional>

// How long the helpers below wait for the broker.
inline constexpr int kSparkplugWaitMs = 20000;

// A plain MQTT client on libmosquitto's own thread: subscribed to every Sparkplug topic in a session
// the broker keeps, it records what arrives and can send commands.
class SparkplugListener
{
public:
    // One received message: type is the third topic level, taken from spBv1.0/group/TYPE/node, and
    // payload holds the raw bytes.
    struct Message
    {
        QString type; // NBIRTH, NDATA, NDEATH, NCMD
        QByteArray payload;
    };

    SparkplugListener(QString group, QString node) : m_group(std::move(group)), m_node(std::move(node)) {}
    // Disconnects before stopping the network loop without force, so the loop thread can end once
    // the disconnect completes and loop_stop can return.
    ~SparkplugListener()
    {
        if (!m_mosq) return;
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }

    bool connect(quint16 port, QString* error, const QString& user = {}, const QString& password = {})
    {
        // With clean session false, the broker keeps the subscription and any queued messages
        // across reconnects; this object is the user data each callback receives as self.
        m_mosq = mosquitto_new("test-listener", false, this);
        // Subscribing inside the connect callback repeats the subscription on every successful
        // connect, including reconnects made by the loop thread; it uses QoS 1.
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* mosq, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(mosq, nullptr, "spBv1.0/#", 1);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<SparkplugListener*>(self)->m_subscribed = true;
        });
        // Runs on libmosquitto's thread, hence the lock. For example, section(u'/', 2, 2) of
        // spBv1.0/G/NDATA/N gives NDATA.
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto* listener = static_cast<SparkplugListener*>(self);
            QMutexLocker lock(&listener->m_mutex);
            listener->m_messages.append(
                {QString::fromUtf8(message->topic).section(u'/', 2, 2),
                 QByteArray(static_cast<const char*>(message->payload), message->payloadlen)});
        });
        if (!user.isEmpty())
            mosquitto_username_pw_set(m_mosq, user.toUtf8().constData(), password.toUtf8().constData());
        const int rc = mosquitto_connect(m_mosq, "127.0.0.1", port, 10);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("the test listener cannot connect: %1").arg(mosquitto_strerror(rc));
            return false;
        }
        mosquitto_loop_start(m_mosq);
        // Returns only once the subscription is acknowledged, so no message published right after
        // connect is missed; m_subscribed is atomic because the network thread writes it.
        if (!QTest::qWaitFor([this] { return m_subscribed.load(); }, kSparkplugWaitMs)) {
            *error = QStringLiteral("the test listener's subscription was not confirmed");
            return false;
        }
        return true;
    }

    // The next message of that type after the last one taken, decoded; nullopt when none comes.
    std::optional<sparkplug::Payload> take(const QString& type)
    {
        const auto bytes = takeBytes(type);
        if (!bytes) return std::nullopt;
        QString error;
        auto payload = sparkplug::decode(*bytes, &error);
        // A payload that fails to decode is logged with its type and then returned as decode gave
        // it.
        if (!payload) qWarning().noquote() << type << error;
        return payload;
    }

    // The same, as the bytes that came.
    std::optional<QByteArray> takeBytes(const QString& type)
    {
        QByteArray bytes;
        const bool arrived = QTest::qWaitFor(
            [&] {
                QMutexLocker lock(&m_mutex);
                // Scans from the saved position for this type and skips other types; an unseen
                // type starts at 0. With NBIRTH, NDATA, NDATA and m_next[NDATA] = 2, the NDATA at
                // index 2 is returned and m_next becomes 3.
                for (qsizetype i = m_next.value(type); i < m_messages.size(); ++i) {
                    if (m_messages[i].type != type) continue;
                    bytes = m_messages[i].payload;
                    m_next[type] = i + 1;
                    return true;
                }
                return false;
            },
            kSparkplugWaitMs);
        // The bytes were copied out under the lock, so returning them needs no further locking.
        if (!arrived) return std::nullopt;
        return bytes;
    }

    // Counts every message of the type received so far, whether taken or not, without waiting.
    int count(const QString& type)
    {
        QMutexLocker lock(&m_mutex);
        return int(std::count_if(m_messages.cbegin(), m_messages.cend(),
                                 [&](const Message& m) { return m.type == type; }));
    }

    void command(const sparkplug::Payload& ncmd)
    {
        const QByteArray topic = sparkplug::topic(m_group, QStringLiteral("NCMD"), m_node).toUtf8();
        const QByteArray bytes = sparkplug::encode(ncmd);
        // Publishes at QoS 0, not retained. Because the listener subscribes to spBv1.0/#, its own
        // command is also recorded as NCMD.
        mosquitto_publish(m_mosq, nullptr, topic.constData(), int(bytes.size()), bytes.constData(), 0, false);
    }

private:
    const QString m_group;
    const QString m_node;
    mosquitto* m_mosq = nullptr;
    std::atomic<bool> m_subscribed{false};
    QMutex m_mutex;
    QList<Message> m_messages;
    // For each message type, the index just past the last message taken.
    QHash<QString, qsizetype> m_next;
};

// Where the Eclipse Tahu decoder (tests/support/sparkplug-decode) is, and why it cannot run when it
// cannot (empty when it can).
inline QString tahuDecoderDir()
{
    return QStringLiteral(GW_SOURCE_DIR "/tests/support/sparkplug-decode");
}
inline QString tahuUnavailable()
{
    // Checks for node first and then for the installed sparkplug-payload package; the first
    // missing one is the reason returned.
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
        return QStringLiteral("node is not installed: the independent decoder needs Node.js");
    if (!QFileInfo::exists(tahuDecoderDir() + QStringLiteral("/node_modules/sparkplug-payload/package.json")))
        return QStringLiteral("sparkplug-payload is not installed in tests/support/sparkplug-decode: run "
                              "scripts/deps.sh");
    return {};
}

// The payload as Tahu reads it, as JSON (64-bit numbers as decimal text); empty when it cannot.
inline QJsonObject tahuDecode(const QByteArray& payload)
{
    // The payload is handed over as a file in a temporary folder, which is removed when dir goes
    // out of scope after node has finished.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("payload.bin")));
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(payload);
    file.close();
    QProcess node;
    node.setWorkingDirectory(tahuDecoderDir());
    node.start(QStandardPaths::findExecutable(QStringLiteral("node")),
               {QStringLiteral("decode.js"), file.fileName()});
    // A run that exceeds 30 s or exits nonzero prints node's stderr and yields an empty object;
    // output that is not a JSON object also yields an empty object.
    if (!node.waitForFinished(30000) || node.exitCode() != 0) {
        qWarning().noquote() << node.readAllStandardError();
        return {};
    }
    return QJsonDocument::fromJson(node.readAllStandardOutput()).object();
}

// Connects the listener and fails the test with the error text when it cannot; the optional
// arguments are the user and the password.
#define LISTEN(listener, port, ...)                                                                          \
    do {                                                                                                     \
        QString listenError;                                                                                 \
        QVERIFY2((listener).connect((port), &listenError, ##__VA_ARGS__), qPrintable(listenError));          \
    } while (false)

// Declares a const reference named payload to the decoded message, kept alive by a hidden
// payloadTaken optional, and fails the test when none arrived; type must be a string literal
// because it is pasted into the failure text.
#define TAKE(payload, listener, type)                                                                        \
    const auto payload##Taken = (listener).take(QStringLiteral(type));                                       \
    QVERIFY2(payload##Taken, "no " type " arrived");                                                         \
    const sparkplug::Payload& payload = *payload##Taken
