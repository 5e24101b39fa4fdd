// The end-to-end tests' handle on a page: only the automation build (the
// shell that WebDriver may drive) compiles it in; release builds never carry it.
type Members = Record<string, unknown>;

/** Adds members to the page's automation handle; answers their removal. */
export function exposeForAutomation(members: Members): () => void {
  const page = window as unknown as { __KELVOR_AUTOMATION__?: Members };
  const hook = (page.__KELVOR_AUTOMATION__ ??= {});
  Object.assign(hook, members);
  return () => {
    for (const [key, value] of Object.entries(members)) if (hook[key] === value) delete hook[key];
  };
}
