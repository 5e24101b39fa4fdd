// Page helpers the desktop tests share: they act on the interface the way a
// user would, through the automation build's WebDriver handle.
import type { BrowsingContext } from "./webdriver.js";

/** Fills the fields the way typing does (React hears the input events) and submits the form. */
export function submitForm(page: BrowsingContext, values: Record<string, string>): Promise<void> {
  return page.run((fields: Record<string, string>) => {
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    let form: HTMLFormElement | null = null;
    for (const [id, value] of Object.entries(fields)) {
      const input = document.getElementById(id) as HTMLInputElement;
      setValue.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      form = input.form;
    }
    form!.requestSubmit();
  }, values);
}

/** Clicks the first element matching `selector` whose text is `text`; false when there is none. */
export function clickText(page: BrowsingContext, selector: string, text: string): Promise<boolean> {
  return page.run(
    (s: string, t: string) => {
      const el = [...document.querySelectorAll<HTMLElement>(s)].find((e) => e.textContent?.trim() === t);
      el?.click();
      return el !== undefined;
    },
    selector,
    text,
  );
}
