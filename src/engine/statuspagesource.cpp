/*
 * Builds the status page's rows from one table only: with allItems, one row per item keyed by its
 * id; otherwise one row per channel keyed by its caption, both giving six cells.
 */
#include "engine/statuspagesource.h"

#include "engine/channeltable.h"
#include "engine/itemtable.h"

QList<StatusRow> statusPageRows(const ItemTable& items, const ChannelTable& channels, bool allItems)
{
    QList<StatusRow> rows;
    if (allItems) {
        // An item without a value yet shows the dashes of its list row.
        static const QString dash = QStringLiteral("-");
        rows.reserve(items.count());
        for (int i = 0; i < items.count(); ++i) {
            const ItemRow& r = items.row(i);
            // Item rows fill only value and time; the four empty cells keep them as wide as
            // channel rows.
            rows.append({r.id,
                         {r.hasValue ? r.valueText : dash, r.hasValue ? r.timeText : dash, {}, {}, {}, {}}});
        }
        return rows;
    }
    rows.reserve(channels.count());
    for (int i = 0; i < channels.count(); ++i) {
        const ChannelRow& r = channels.row(i);
        rows.append({r.caption, {r.valueText, r.timeText, r.min.text, r.max.text, r.templ, r.phone}});
    }
    return rows;
}
