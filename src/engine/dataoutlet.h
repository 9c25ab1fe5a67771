#pragma once

#include "engine/itemtable.h"

#include <QList>

// An outlet of the data-change router: sees every changed item of a pass, in item order.
class DataOutlet
{
public:
    virtual ~DataOutlet() = default;
    // itemRow: the row in the ItemTable (its value is already updated, typed); channelRows: the
    // ChannelTable rows of the same item id, in row order.
    virtual void itemChanged(int itemRow, const ItemRow& item, const QList<int>& channelRows) = 0;
    virtual void endOfPass() {}
};
