#pragma once

#include <QIcon>

// The window's icon, from the icon resource read at program start: the
// emblem at the sizes window systems ask for, made when first asked for.
QIcon windowIcon();
