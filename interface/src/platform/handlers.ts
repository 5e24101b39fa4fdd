/**
 * Calls the handlers registered when the event came, in order, skipping any
 * that an earlier one removed meanwhile: a handler whose owner unsubscribed
 * it (a screen that closed on this very event) must not run once more.
 */
export function deliver<H>(handlers: ReadonlySet<H>, call: (handler: H) => void): void {
  for (const handler of [...handlers]) if (handlers.has(handler)) call(handler);
}
