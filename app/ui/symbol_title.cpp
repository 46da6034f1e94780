#include "app/ui/symbol_title.h"

#include "app/ui/screen_widgets.h"

#include <QHBoxLayout>
#include <QLabel>

QWidget* symbolTitle(const QString& text, const QString& symbol, TextStyle style, const QColor& symbolColor,
                     const QColor& textColor, QWidget* parent, bool wrap) {
    auto* w = new QWidget(parent);
    auto* row = flushRow(w, 6);
    const int size = QFontMetrics(textFont(style)).height();
    row->addWidget(symbolView(symbol, size, symbolColor.isValid() ? symbolColor : textColor, w), 0, Qt::AlignTop);
    QLabel* title = textLabel(text, style, textColor, w, wrap);
    title->setObjectName(QStringLiteral("symbolTitleText"));
    row->addWidget(title, 1);
    w->setAccessibleName(text);
    return w;
}

QLabel* titleOf(QWidget* symbolTitle) { return symbolTitle->findChild<QLabel*>(QStringLiteral("symbolTitleText")); }
