// A layout that puts every item on one and the same rectangle. Later items
// are drawn over earlier ones: installing the layout on a widget makes the
// items' widgets its children in list order, and Qt draws later children
// over earlier ones.
#pragma once

#include <QLayout>
#include <QList>

class OverlayLayout : public QLayout {
public:
    OverlayLayout();
    ~OverlayLayout() override;

    // Nested layouts take part like widgets; they share the rectangle too.
    void addLayout(QLayout* layout);

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect& rect) override;

protected:
    // The items' rectangle for the area Qt gives the layout, in the
    // coordinates of the layout's widget.
    virtual QRect itemRect(const QRect& area) const = 0;

private:
    QList<QLayoutItem*> items_;
};
