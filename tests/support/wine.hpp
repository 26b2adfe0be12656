// Whether this Windows process runs under wine. A case that wine cannot run
// at all is left out in its program's declaration (WINE_SKIP); this is for
// the checks of a case that runs under wine in part, each use saying why.
#pragma once

#include <windows.h>

namespace velmora::testing {

inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velmora::testing
