#include "engine/datachangerouter.h"

#include "common/regional.h"
#include "engine/alarmstate.h"
#include "engine/enginelog.h"
#include "opc/channels.h"
#include "opc/opcserver.h"

#include <exception>

DataChangeRouter::DataChangeRouter(ItemTable& items, ChannelTable& channels, QObject* parent)
    : QObject(parent), m_items(items), m_channels(channels)
{
}

void DataChangeRouter::process(const QList<OpcItem*>& items)
{
    const quint64 generation = m_items.generation();
    m_notation = channels::ValueNotation::current();
    for (const OpcItem* item : items) {
        // A step that disconnected emptied the item table: the rest of the items lead nowhere.
        if (generation != m_items.generation()) break;
        // The item's client handle is its row; an item of another table has none here.
        const int row = item->clientHandle();
        if (row < 0 || row >= m_items.count() || m_items.row(row).item != item) continue;
        if (!processItem(row, *item, generation)) break;
    }
    if (generation != m_items.generation()) m_changedItems.clear();
    endPass();
}

const QString& DataChangeRouter::timeText(const OpcItem& item)
{
    const qint64 ms = item.timeStampMs();
    if (ms != m_timeTextMs || m_timeText.isNull()) {
        // Items changed together share a stamp: its text is made once.
        const QDateTime stamp = item.timeStamp();
        m_timeText = regional::timeStamp(stamp.isValid() ? stamp.time() : QTime(0, 0));
        m_timeTextMs = ms;
    }
    return m_timeText;
}

const QList<int>& DataChangeRouter::channelRowsOf(int itemRow, const QString& id)
{
    // The channel table's revision moves with every change of its rows and captions.
    if (m_channels.revision() != m_rowsOfRevision || m_items.generation() != m_rowsOfGeneration) {
        m_rowsOf.clear();
        m_rowsOfRevision = m_channels.revision();
        m_rowsOfGeneration = m_items.generation();
    }
    if (size_t(itemRow) >= m_rowsOf.size()) m_rowsOf.resize(size_t(m_items.count()));
    std::optional<QList<int>>& rows = m_rowsOf[size_t(itemRow)];
    if (!rows) rows = m_channels.rowsWithCaption(id);
    return *rows;
}

bool DataChangeRouter::processItem(int itemRow, const OpcItem& item, quint64 generation)
{
    // 1. the item row
    ItemRow& row = m_items.row(itemRow);
    row.hasValue = true;
    row.valueText = item.valueText();
    row.time = item.timeStamp();
    row.timeText = timeText(item);
    row.quality = item.quality();
    m_changedItems.append(itemRow);

    // 2. the integer value, from the typed value
    const qint32 v = channels::valueToInt(item.value(), row.valueText, m_notation);
    row.value = v;

    // The steps below may empty the item table (a disconnect) or add rows to it: the item's row is
    // looked up again after each, and its processing ends as soon as the table it came from is gone.
    const QList<int> matches = channelRowsOf(itemRow, row.id);

    // 3. the channel frame
    if (m_frames) {
        m_frames->itemChanged(itemRow, m_items.row(itemRow), matches);
        if (generation != m_items.generation()) return false;
    }

    // 4. every channel row of this item, in row order. A display step that empties the table does
    // not cost the row its value: the value is copied first.
    if (!matches.isEmpty()) {
        const ItemRow& now = m_items.row(itemRow);
        const QString valueText = now.valueText;
        const QString timeText = now.timeText;
        const QDateTime time = now.time;
        const int quality = now.quality;
        for (int r : matches) {
            if (generation != m_items.generation()) return false;
            if (r >= m_channels.count() || m_channels.row(r).caption != m_items.row(itemRow).id) continue;
            try {
                emit trendValue(r, time, v);
            } catch (const std::exception& e) {
                // The display steps never cost a row its value or its alarm check.
                trendDropped(r, v, QString::fromLocal8Bit(e.what()));
            } catch (...) {
                trendDropped(r, v, QStringLiteral("unknown error"));
            }
            if (r >= m_channels.count()) continue;
            m_channels.setValue(r, v, valueText, time, quality, timeText);
            m_changedChannels.append(r);
            if (m_alarms) m_alarms->alarmCheck(r, v, time);
        }
        if (generation != m_items.generation()) return false;
    }

    // 5. the MQTT feed: the item's metric and the alarm metric of each of its channel rows
    if (m_mqtt) {
        m_mqtt->itemChanged(itemRow, m_items.row(itemRow), matches);
        if (generation != m_items.generation()) return false;
    }

    // 6. end of pass
    if (m_alarms) m_alarms->endOfPass();
    return true;
}

void DataChangeRouter::endPass()
{
    const QList<int> items = std::exchange(m_changedItems, {});
    const QList<int> chans = std::exchange(m_changedChannels, {});
    if (!items.isEmpty()) emit itemValues(items);
    if (!chans.isEmpty()) emit channelValues(chans);
    if (m_frames) m_frames->endOfPass();
    if (m_mqtt) m_mqtt->endOfPass();
    emit passEnded();
}

void DataChangeRouter::trendDropped(int row, qint32 value, const QString& reason)
{
    // A display failure tends to repeat with every value: each reason is logged once.
    if (m_dropReasons.contains(reason)) return;
    m_dropReasons.insert(reason);
    qCWarning(lcEngine).noquote() << "trend value" << value << "of channel row" << row << "dropped:" << reason
                                  << "(later drops for the same reason are not logged)";
}
