/**
 * The property under which the shell's bootstrap script hands each of its
 * pages the page side of the command bridge. Its presence alone marks a page
 * that runs inside the shell.
 */
export const BRIDGE_GLOBAL = "__SHELL_BRIDGE__";
