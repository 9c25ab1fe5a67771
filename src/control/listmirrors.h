#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class ChannelTable;
class DataChangeRouter;
class ItemTable;
class ReportListModel;

// Runs a list's flush for new values at most once a frame: at once when the last one is a frame
// ago, else when that frame ends, so values arriving faster than a screen shows them are drawn
// once per frame, and values arriving slower are drawn as they come.
class FramePacer final
{
public:
    explicit FramePacer(std::function<void()> flush);
    void request();

private:
    std::function<void()> m_flush;
    QElapsedTimer m_flushed;
    QTimer m_later;
};

// Keeps the item list's view model and the item table row for row: rows browsed into the table
// show in the list, an emptied table empties the list; the rows whose values the router changed
// take their texts from the table once a frame (or when read before that).
class ItemListMirror final : public QObject
{
    Q_OBJECT
public:
    ItemListMirror(ItemTable& items, DataChangeRouter& router, ReportListModel& list,
                   QObject* parent = nullptr);
    ~ItemListMirror() override;

private:
    void appendRows(int first, int count);

    ItemTable& m_items;
    ReportListModel& m_list;
    FramePacer m_values;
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
    ~ChannelListMirror() override;

private:
    void addRows(int first, int count);
    void rebuild();
    void showRow(int row);

    ChannelTable& m_channels;
    ReportListModel& m_list;
    bool m_following = false; // a change from the table is being shown
    FramePacer m_values;
};
