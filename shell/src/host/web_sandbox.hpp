#pragma once
// Whether the web processes can run confined: WebKit's sandbox puts each one in
// a bubblewrap container that sees the system's read-only folders and only the
// paths the shell adds, not the user's files.
namespace host {

// Asks bubblewrap for the namespaces WebKit's sandbox uses (one short run of
// `bwrap`, before the loop starts). False where bubblewrap is missing, where
// this machine refuses unprivileged namespaces, or where the environment
// switches WebKit's sandbox off.
bool web_process_sandbox_available();

}  // namespace host
