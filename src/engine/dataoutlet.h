#pragma once

#include "engine/itemtable.h"

#include <QList>

#include <functional>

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

// An outlet made of two functions, for adapters that are no engine objects.
class FunctionOutlet final : public DataOutlet
{
public:
    using Changed = std::function<void(int itemRow, const ItemRow& item, const QList<int>& channelRows)>;
    explicit FunctionOutlet(Changed changed, std::function<void()> ended = {})
        : m_changed(std::move(changed)), m_ended(std::move(ended))
    {
    }
    void itemChanged(int itemRow, const ItemRow& item, const QList<int>& channelRows) override
    {
        m_changed(itemRow, item, channelRows);
    }
    void endOfPass() override
    {
        if (m_ended) m_ended();
    }

private:
    Changed m_changed;
    std::function<void()> m_ended;
};
