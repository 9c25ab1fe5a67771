#include "ui/reportview.h"

#include <QDragMoveEvent>
#include <QMouseEvent>

ReportView::ReportView(QWidget* parent) : QTableView(parent), m_model(new ReportListModel(this))
{
    setModel(m_model);
    // A table keeps no per-row layout, so lists of 100,000 rows stay cheap to fill and scroll.
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    setShowGrid(true);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    header()->setStretchLastSection(true);
    header()->setSectionsMovable(false);
    connect(m_model, &QAbstractItemModel::modelReset, this, &ReportView::applyColumnWidths);
}

void ReportView::applyColumnWidths()
{
    const auto& cols = m_model->columns();
    for (int i = 0; i < cols.size(); ++i)
        header()->resizeSection(i, cols[i].width);
}

int ReportView::selectedRow() const
{
    // The row of the current cell, whether the selection is drawn by rows or by cells.
    const QModelIndex current = currentIndex();
    if (current.isValid() && selectionModel()->isSelected(current)) return current.row();
    const QModelIndexList cells = selectionModel()->selectedIndexes();
    return cells.isEmpty() ? -1 : cells.first().row();
}

void ReportView::selectRow(int row)
{
    if (row < 0 || row >= m_model->count()) {
        clearSelection();
        return;
    }
    setCurrentIndex(m_model->index(row, 0));
    selectionModel()->select(m_model->index(row, 0),
                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ReportView::dragEnterEvent(QDragEnterEvent* e)
{
    if (onDragOver && onDragOver(e->source()))
        e->acceptProposedAction();
    else
        e->ignore();
}

void ReportView::dragMoveEvent(QDragMoveEvent* e)
{
    if (onDragOver && onDragOver(e->source()))
        e->acceptProposedAction();
    else
        e->ignore();
}

void ReportView::dropEvent(QDropEvent* e)
{
    QObject* source = e->source();
    if (!onDragOver || !onDragOver(source)) {
        e->ignore();
        return;
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
    if (onDragDrop) onDragDrop(source, e->position().toPoint());
}

void ReportView::mouseDoubleClickEvent(QMouseEvent* e)
{
    QTableView::mouseDoubleClickEvent(e);
    if (onDblClick) onDblClick();
}

void ReportView::mousePressEvent(QMouseEvent* e)
{
    QTableView::mousePressEvent(e);
    if (onMouseDown) onMouseDown(e->button(), e->position().toPoint());
}
