#pragma once

#include <QIcon>

// The window's icon, decoded from the icon resource read at program start.
QIcon windowIcon();
