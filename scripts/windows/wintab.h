/* Qt's windows platform plugin includes <wintab.h> and <pktdef.h> from
 * src/3rdparty/wintab, which Debian's qtbase source leaves out. Wine's LGPL
 * headers of the same interface (wine-wintab.h, pktdef.h, from libwine-dev)
 * stand in; they need two of Wine's own macros. Qt builds with UNICODE and
 * resolves the wide entry points. */
#ifndef MIREVAULT_WINTAB_H
#define MIREVAULT_WINTAB_H
#include <windows.h>
#ifndef API
#define API WINAPI
#endif
#ifndef DECL_WINELIB_TYPE_AW
#define DECL_WINELIB_TYPE_AW(type) typedef type##W type;
#endif
#include "wine-wintab.h"
#endif
