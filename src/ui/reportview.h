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

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    ReportListModel* m_model;
};
