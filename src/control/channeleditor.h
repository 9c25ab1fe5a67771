#pragma once

#include "control/controlcontext.h"

#include <QPoint>
#include <QString>

#include <functional>

class ChannelTable;
class QObject;
class ReportView;
struct ReportRow;

// The widgets the channel editor works with.
struct ChannelEditorWidgets
{
    ReportView* lv;
    ReportView* chann;
    ChannelTable* channels; // the store the channel list shows
};

// Building and editing the channel table through its list: dragging items in and out, the double
// clicks, and the in-place editing of limits, template, sound and number.
class ChannelEditor final
{
public:
    ChannelEditor(ControlContext& context, const ChannelEditorWidgets& w);

    struct CellHit
    {
        ReportRow* row = nullptr;
        int index = -1;
        int column = -1;
    };

    bool channDragOver(QObject* source);
    bool lvDragOver(QObject* source);
    void channDragDrop(QObject* source);
    void lvDragDrop(QObject* source);
    void lvDblClick();
    void channDblClick();
    void channMouseDown(Qt::MouseButton button, QPoint pos);
    void AddChannel();
    void RemoveChannel();
    CellHit HitTestCell(ReportView* view, int x, int y) const;

    // The form keeps the trend series and the alarm state in step through these.
    std::function<void(const QString& caption)> channelAdded;
    std::function<void(int index)> channelRemoving;
    std::function<void()> limitsEdited;

private:
    ControlContext& m_context;
    ChannelEditorWidgets m_w;
};
