#pragma once

#include "ui/reportlist.h"

#include <QHeaderView>
#include <QTableView>

#include <functional>

// A report-style list view over a ReportListModel that reports drag-over, drop, double click and
// mouse down to its owner, the way the form's handlers expect them.
class ReportView final : public QTableView
{
    Q_OBJECT
public:
    explicit ReportView(QWidget* parent = nullptr);
    ReportListModel* list() const { return m_model; }
    // The column header.
    QHeaderView* header() const { return horizontalHeader(); }
    void setHeaderHidden(bool hide) { horizontalHeader()->setHidden(hide); }
    bool isHeaderHidden() const { return horizontalHeader()->isHidden(); }
    // Index of the row holding the current selection (row or cell), or -1.
    int selectedRow() const;
    void selectRow(int row);
    // Applies the model's column widths to the header.
    void applyColumnWidths();

    std::function<bool(QObject* source)> onDragOver;
    std::function<void(QObject* source, QPoint pos)> onDragDrop;
    std::function<void()> onDblClick;
    std::function<void(Qt::MouseButton button, QPoint pos)> onMouseDown;

    void doItemsLayout() override;

protected:
    // Repaints only the changed rows that show; a change of rows out of sight costs nothing.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    ReportListModel* m_model;
    // Every change since the last layout appended rows below the last row in sight: the layout
    // then only moves the scroll bar, the rows shown stay as they are drawn.
    bool m_appendedOutOfSight = false;
    bool m_otherChange = false;
};
