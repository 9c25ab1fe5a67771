#pragma once

#include "sparkplug.h"

#include <QHash>
#include <QStringList>

// The edge node's rules without I/O: the metric set and its aliases, which values changed since the
// last message, the sequence numbers, and what a command asks for.
class EdgeNodeState
{
public:
    // Replaces the metric set (a new item list): names with values/qualities; aliases assigned 1..n in
    // order. A name given twice, and the node's own control names, are left out.
    void setMetrics(const QList<sparkplug::Metric>& metrics);
    // One metric's new value; false when the name is unknown. Marks it changed.
    bool update(const QString& name, const QVariant& value, std::optional<qint32> quality, quint64 timeMs);
    // The same by the metric's position in the list given to setMetrics() (a name given twice goes to
    // its first metric); false for a position out of range or of a name left out.
    bool updateGiven(qsizetype given, const QVariant& value, std::optional<qint32> quality, quint64 timeMs);
    // seq 0, all metrics + bdSeq + Node Control/Rebirth; nothing is left changed after it.
    sparkplug::Payload birth(quint64 nowMs);
    // bdSeq only.
    sparkplug::Payload death() const;
    // The changed ones by alias, next seq; nullopt when none.
    std::optional<sparkplug::Payload> data(quint64 nowMs);
    quint64 bdSeq() const { return m_bdSeq; }
    // Carries the count on from an earlier run of the node (mod 256).
    void setBdSeq(quint64 bdSeq) { m_bdSeq = bdSeq % 256; }
    // bdSeq+1 mod 256.
    void nextSession();

    // What one metric of an NCMD asks for: a rebirth, or a value written into a metric.
    struct Command
    {
        bool rebirth = false;
        QString name;
        QVariant value;
    };
    // Aliases resolved to names. What names no metric of the set, or is a control other than a
    // rebirth asked for, is left out and named in *ignored.
    QList<Command> commands(const sparkplug::Payload& ncmd, QStringList* ignored = nullptr) const;

    qsizetype metricCount() const { return m_metrics.size(); }
    bool hasChanges() const { return m_changedCount > 0; }
    // The alias of Node Control/Rebirth: the one after the last metric's.
    quint64 rebirthAlias() const { return quint64(m_metrics.size()) + 1; }

private:
    void updateAt(qsizetype index, const QVariant& value, std::optional<qint32> quality, quint64 timeMs);

    QList<sparkplug::Metric> m_metrics; // alias i+1 at index i
    QList<qsizetype> m_ofGiven;         // the metric of each given position, -1 when left out
    QHash<QString, qsizetype> m_indexOf;
    QList<bool> m_changed;
    qsizetype m_changedCount = 0;
    quint64 m_bdSeq = 0;
    quint64 m_seq = 0;
};
