// The start-up registration of every backend's restore and merge with the journal's
// dispatch by kind. Static initialisers of a static library are dropped when nothing else
// in their file is linked, so nothing relies on them: the service and the entry point call
// registerSystemBackends() before they open any journal.
#pragma once

namespace orvo::internal::sysnet {

// Registers the restores of kinds "system-proxy", "system-dns" and "winhttp-proxy", the
// merges of the proxy backends "networksetup" and "linux-desktop" and of the DNS backends
// "networksetup" and "windows-dns". Calling it again registers the same again.
void registerSystemBackends();

}  // namespace orvo::internal::sysnet
