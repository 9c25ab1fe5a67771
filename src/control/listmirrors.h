#pragma once

#include <QObject>
#include <QString>

class ChannelTable;
class DataChangeRouter;
class ItemTable;
class ReportListModel;

// Keeps the item list's view model and the item table row for row: rows browsed into the table
// show in the list, an emptied table empties the list; values come back from the router as text.
class ItemListMirror final : public QObject
{
    Q_OBJECT
public:
    ItemListMirror(ItemTable& items, DataChangeRouter& router, ReportListModel& list,
                   QObject* parent = nullptr);

private:
    void appendRows(int first, int count);

    ItemTable& m_items;
    ReportListModel& m_list;
};

// The channel list's view model as a display mirror of the channel table: rows, cells and check
// marks follow the table; a check mark clicked in the view, and rows and cells written into the
// list itself, go to the table.
class ChannelListMirror final : public QObject
{
    Q_OBJECT
public:
    ChannelListMirror(ChannelTable& channels, DataChangeRouter& router, ReportListModel& list,
                      QObject* parent = nullptr);

private:
    void addRows(int first, int count);
    void rebuild();
    void showRow(int row);

    ChannelTable& m_channels;
    ReportListModel& m_list;
    bool m_following = false; // a change from the table is being shown
};
