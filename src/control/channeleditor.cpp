// Building and editing the channel list.
#include "control/channeleditor.h"

#include "common/applog.h"
#include "engine/channeltable.h"
#include "opc/channels.h"
#include "ui/reportview.h"

#include <QScrollBar>
#include <QStyle>

ChannelEditor::ChannelEditor(ControlContext& context, const ChannelEditorWidgets& w)
    : m_context(context), m_w(w)
{
}

// Drops are accepted only across lists: the channel list takes items from lv (to add them), and lv
// takes rows from the channel list (to remove them).
bool ChannelEditor::channDragOver(QObject* source)
{
    return source == m_w.lv;
}

bool ChannelEditor::lvDragOver(QObject* source)
{
    return source == m_w.chann;
}

void ChannelEditor::channDragDrop(QObject*)
{
    AddChannel();
}

void ChannelEditor::lvDragDrop(QObject*)
{
    RemoveChannel();
}

void ChannelEditor::lvDblClick()
{
    AddChannel();
}

void ChannelEditor::channDblClick()
{
    if (m_context.dialogs()->messageBox(
            QStringLiteral("Удалить эту запись?"), QStringLiteral("Редактирование..."),
            Dialogs::Yes | Dialogs::No | Dialogs::Cancel, Dialogs::Icon::Question) == Dialogs::Yes)
        RemoveChannel();
}

void ChannelEditor::AddChannel()
{
    // Nothing happens without a selected item; the new channel takes the item's caption, its time
    // column and its data pointer as the OpcItem.
    const ReportRow* item = m_w.lv->list()->row(m_w.lv->selectedRow());
    if (!item) return;
    ChannelRow row = ChannelRow::newChannel(item->caption, item->sub.value(channels::ItemTime));
    row.item = static_cast<OpcItem*>(item->data);
    m_w.channels->append(std::move(row));
    if (channelAdded) channelAdded(item->caption);
}

void ChannelEditor::RemoveChannel()
{
    const int index = m_w.chann->selectedRow();
    if (index < 0) return;
    try {
        // channelRemoving runs while the index is still valid; whatever it throws is logged, and
        // the row is removed anyway.
        if (channelRemoving) channelRemoving(index);
    } catch (const std::exception& e) {
        // A missing series never keeps the row.
        qCWarning(lcGateway).noquote() << "trend series of channel row" << index << "not removed:" << e.what();
    } catch (...) {
        qCWarning(lcGateway).noquote() << "trend series of channel row" << index << "not removed: unknown error";
    }
    m_w.channels->remove(index);
}

ChannelEditor::CellHit ChannelEditor::HitTestCell(ReportView* view, int x, int y) const
{
    CellHit hit;
    const QModelIndex at = view->indexAt(QPoint(x, y));
    if (!at.isValid()) return hit;
    ReportRow* row = view->list()->row(at.row());
    if (!row) return hit;
    const QHeaderView* header = view->header();
    QList<int> widths, texts;
    // A text's hit width is its advance plus the padding on both sides, capped at its column
    // width: with pad 3, a 40-pixel text counts as 46 pixels in a 100-pixel column and as 30
    // pixels in a 30-pixel column.
    const int pad = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 2;
    const QFontMetrics fm(view->font());
    for (int c = 0; c < header->count(); ++c) {
        widths << header->sectionSize(c);
        const QString t = c == 0 ? row->caption : row->sub.value(c - 1);
        // A text wider than its column is cut on screen: only what shows can be hit.
        texts << (t.isEmpty() ? 0 : std::min(fm.horizontalAdvance(t) + 2 * pad, widths.last()));
    }
    // x is in viewport coordinates; adding the scroll offset makes a scrolled view hit the same
    // column as the unscrolled content at that point.
    const int content = x + view->horizontalScrollBar()->value();
    const int column = channels::hitColumn(widths, texts, content);
    if (column < 0) return hit;
    hit.row = row;
    hit.index = at.row();
    hit.column = column;
    return hit;
}

void ChannelEditor::channMouseDown(Qt::MouseButton, QPoint pos)
{
    const CellHit hit = HitTestCell(m_w.chann, pos.x(), pos.y());
    if (!hit.row) return;
    ChannelTable& table = *m_w.channels;
    const int k = hit.column - 1;
    const QString caption = QStringLiteral("Редактирование...");
    const QString cell = hit.row->sub.value(k);
    // Columns 3, 4 and 7 take signed digits for min, max and phone; 5 is the SMS template and 6
    // the voice record. Other columns only reach the flush.
    switch (hit.column) {
    case 3:
    case 4:
    case 7: {
        const QString text =
            m_context.dialogs()->inputBox(caption, QStringLiteral("исходный параметр:"), cell);
        // Text that fails the check is only reported, and the cell keeps its value; limitsEdited
        // is called either way.
        if (!channels::IsSignedDigits(text))
            m_context.dialogs()->messageBox(QStringLiteral("Допустимы только символы: 0..9 / - / +"),
                                            QStringLiteral("Error"), Dialogs::Ok, Dialogs::Icon::Error);
        else if (hit.column == 3)
            table.setMin(hit.index, text);
        else if (hit.column == 4)
            table.setMax(hit.index, text);
        else
            table.setPhone(hit.index, text);
        if (limitsEdited) limitsEdited();
        break;
    }
    case 5: {
        const QString prompt =
            QStringLiteral("Ограничение на длину SMS:\n* RUS - 70\n* LAT - 140\n\nисходный параметр:");
        table.setTemplate(hit.index, m_context.dialogs()->inputBox(caption, prompt, cell));
        break;
    }
    case 6: {
        // A cell of "-" plays "ncmd", any other value "welc", before the path is asked for.
        m_context.playVoice(cell != QStringLiteral("-") ? QStringLiteral("welc") : QStringLiteral("ncmd"));
        const QString prompt = QStringLiteral("Воспроизведение сообщения\nна номер GSM: ") +
                               hit.row->sub.value(channels::ChNumber) + QStringLiteral("\n\nпуть к файлу:");
        table.setRecord(hit.index, m_context.dialogs()->inputBox(caption, prompt, cell));
        break;
    }
    default:
        break;
    }
    // Runs after every click that hit a cell, whether or not anything was edited.
    m_w.chann->list()->flush();
}
