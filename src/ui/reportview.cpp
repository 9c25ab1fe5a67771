/*
 * Shows a ReportListModel it owns in a table with fixed-height rows, a hidden row header and
 * single selection of whole rows. Two shortcuts keep large lists cheap: appends that land below
 * the last row in sight make the next layout only update geometry, and DisplayRole-only changes
 * repaint just the visible part of the changed cells. Drags, drops, double clicks and mouse
 * presses go to the owner's std::function hooks, and drops are refused when onDragOver is unset or
 * returns false.
 */
#include "ui/reportview.h"

#include <QDragMoveEvent>
#include <QMouseEvent>

// The model is a child of the view and is deleted with it.
ReportView::ReportView(QWidget* parent) : QTableView(parent), m_model(new ReportListModel(this))
{
    setModel(m_model);
    // A table keeps no per-row layout, so lists of 100,000 rows stay cheap to fill and scroll.
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Every row has the same height, font height plus 4: with 13-pixel text, rows are 17 pixels
    // tall.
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
    // setColumns() resets the model, so the widths are applied again after every reset.
    connect(m_model, &QAbstractItemModel::modelReset, this, &ReportView::applyColumnWidths);
    connect(m_model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this](const QModelIndex&, int first) {
        // rowAt() gives -1 when the rows end above the viewport's bottom edge, and that counts as
        // an other change.
        const int lastShown = rowAt(viewport()->height() - 1);
        // Quiet only for appends at the very end, below the last row shown, in a visible view:
        // with rows 0..29 in sight and 100 rows, an insert at 100 is quiet.
        if (isVisible() && lastShown >= 0 && first > lastShown && first == m_model->count())
            m_appendedOutOfSight = true;
        else
            m_otherChange = true;
    });
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_otherChange = true; });
    connect(m_model, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] { m_otherChange = true; });
    connect(m_model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { m_otherChange = true; });
}

void ReportView::doItemsLayout()
{
    // Both flags restart with each layout; one other change since the last layout forces the full
    // layout.
    const bool quiet = m_appendedOutOfSight && !m_otherChange;
    m_appendedOutOfSight = m_otherChange = false;
    if (quiet) {
        // Scroll bars and headers follow the new row count; the rows in sight are not laid out
        // again.
        updateGeometries();
        return;
    }
    QTableView::doItemsLayout();
}

void ReportView::applyColumnWidths()
{
    const auto& cols = m_model->columns();
    for (int i = 0; i < cols.size(); ++i)
        header()->resizeSection(i, cols[i].width);
}

void ReportView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                             const QList<int>& roles)
{
    // Only texts change here: no editor, no layout, just the pixels of the rows in sight.
    if (roles.size() != 1 || roles.first() != Qt::DisplayRole || !topLeft.isValid() ||
        !bottomRight.isValid()) {
        QTableView::dataChanged(topLeft, bottomRight, roles);
        return;
    }
    // Nothing is repainted while the view is hidden.
    if (!isVisible()) return;
    const int top = rowAt(0);
    // No row in sight, nothing to repaint.
    if (top < 0) return;
    int bottom = rowAt(viewport()->height() - 1);
    // The rows end above the viewport's bottom edge, so the last row is the lowest one shown.
    if (bottom < 0) bottom = m_model->count() - 1;
    const int first = std::max(top, topLeft.row());
    const int last = std::min(bottom, bottomRight.row());
    // The changed rows lie wholly above or wholly below the visible ones.
    if (first > last) return;
    const int y = rowViewportPosition(first);
    const int h = rowViewportPosition(last) + rowHeight(last) - y;
    // The cells of the changed columns; the last column reaches to the viewport's right edge.
    const int x = topLeft.column() > 0 ? columnViewportPosition(topLeft.column()) : 0;
    // E.g. columns 1..2 of 4: x is column 1's left edge and right is column 2's right edge; a
    // range that ends at the last column reaches the viewport width, covering the stretched last
    // section.
    const int right = bottomRight.column() < m_model->columnCount() - 1
                          ? columnViewportPosition(bottomRight.column()) + columnWidth(bottomRight.column())
                          : viewport()->width();
    if (right > x) viewport()->update(QRect(x, y, right - x, h));
}

int ReportView::selectedRow() const
{
    // The row of the current cell, whether the selection is drawn by rows or by cells.
    const QModelIndex current = currentIndex();
    // The current cell counts only when it is selected; otherwise the first selected cell gives
    // the row.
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
    // The current index is set first, so selectedRow() reports this row; the select call then
    // marks the whole row.
    setCurrentIndex(m_model->index(row, 0));
    selectionModel()->select(m_model->index(row, 0),
                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ReportView::dragEnterEvent(QDragEnterEvent* e)
{
    // The owner decides from the drag's source object; with no hook every drag is refused.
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
    // Always taken as a copy, whatever action was proposed.
    e->setDropAction(Qt::CopyAction);
    e->accept();
    if (onDragDrop) onDragDrop(source, e->position().toPoint());
}

void ReportView::mouseDoubleClickEvent(QMouseEvent* e)
{
    // The base class runs first, so the selection already follows the click when the hook runs.
    QTableView::mouseDoubleClickEvent(e);
    if (onDblClick) onDblClick();
}

void ReportView::mousePressEvent(QMouseEvent* e)
{
    // Same order as for double clicks; the hook gets the button and the press point.
    QTableView::mousePressEvent(e);
    if (onMouseDown) onMouseDown(e->button(), e->position().toPoint());
}
