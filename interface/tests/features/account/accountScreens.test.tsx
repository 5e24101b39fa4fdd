import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../../src/api";
import { Icon, type IconName } from "../../../src/components/Icon";
import { Snackbar } from "../../../src/components/Snackbar";
import { ChangePasswordDialog } from "../../../src/features/account/ChangePasswordDialog";
import { FirstPasswordScreen } from "../../../src/features/account/FirstPasswordScreen";
import { LoginScreen } from "../../../src/features/account/LoginScreen";
import { PasswordInput } from "../../../src/features/account/PasswordInput";
import { PasswordRules, matchReadout } from "../../../src/features/account/PasswordRules";
import { PASSWORD_RULES } from "@kelvor/shared";
import { ADA, WithContext, contextMocks, readyState } from "../context";
import { useState } from "react";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const GOOD = "Quiet harbour lantern 2025!";

function fill(id: string, value: string) {
  fireEvent.change(document.getElementById(id)!, { target: { value } });
}

const forms = [
  {
    name: "first-password screen",
    ids: ["first-password-current", "first-password-new", "first-password-again"],
    submit: "Save and continue",
    currentMissing: "Enter the password you just signed in with",
    mismatch: `The two new passwords do not match — ${GOOD.length} characters in the new one, ${GOOD.length + 1} in the repeat`,
    networkFailure: "Failed to fetch",
    render: (mocks: ReturnType<typeof contextMocks>) =>
      render(
        <WithContext state={readyState()} mocks={mocks}>
          <FirstPasswordScreen />
        </WithContext>,
      ),
  },
  {
    name: "password-change dialog",
    ids: ["current-password", "new-password", "confirm-password"],
    submit: "Change password",
    currentMissing: "Enter your current password",
    mismatch: `The two new passwords do not match — ${GOOD.length} characters in New password, ${GOOD.length + 1} in New password again`,
    networkFailure: "Could not change your password",
    render: (mocks: ReturnType<typeof contextMocks>) =>
      render(
        <WithContext state={readyState({ user: { ...ADA, mustChangePassword: false } })} mocks={mocks}>
          <ChangePasswordDialog onClose={() => undefined} />
        </WithContext>,
      ),
  },
];

describe.each(forms)("the $name", (form) => {
  const [current, next, again] = form.ids as [string, string, string];

  it("checks, in order, the current password, the policy for this user and the repeat before asking the server", () => {
    const mocks = contextMocks();
    form.render(mocks);
    const submit = () => fireEvent.click(screen.getByRole("button", { name: form.submit }));
    const errorLine = () => screen.queryByRole("alert")?.textContent;

    expect(document.activeElement?.id).toBe(current);
    submit();
    expect(errorLine()).toBe(form.currentMissing);

    fill(current, "old password");
    fill(next, "short");
    submit();
    expect(errorLine()).toBe("A password must be at least 12 characters");

    fill(next, "Lovelace harbour 2025!"); // the user's own name
    submit();
    expect(errorLine()).toBe("A password must not be your own name or email address");

    fill(next, GOOD);
    fill(again, GOOD + " ");
    submit();
    expect(errorLine()).toBe(form.mismatch);
    expect(mocks.changePassword).not.toHaveBeenCalled();

    fill(again, GOOD);
    submit();
    expect(mocks.changePassword).toHaveBeenCalledExactlyOnceWith({ currentPassword: "old password", newPassword: GOOD });
  });

  it("holds its fields while the change runs, ignores a second submit, and shows a failure in place", async () => {
    let fail!: (e: unknown) => void;
    const mocks = contextMocks();
    mocks.changePassword.mockImplementation(() => new Promise((_, reject) => (fail = reject)));
    form.render(mocks);
    fill(current, "old password");
    fill(next, GOOD);
    fill(again, GOOD);
    const submit = screen.getByRole("button", { name: form.submit });
    submit.focus();
    fireEvent.click(submit);

    const busy = screen.getByRole("button", { name: /…$/ });
    expect(document.activeElement).toBe(busy);
    expect(busy.getAttribute("aria-disabled")).toBe("true");
    for (const id of form.ids) expect((document.getElementById(id) as HTMLInputElement).readOnly).toBe(true);
    fireEvent.submit(busy.closest("form")!);
    expect(mocks.changePassword).toHaveBeenCalledOnce();

    await act(async () => fail(new TypeError("Failed to fetch")));
    expect(screen.getByRole("alert").textContent).toBe(form.networkFailure);
    expect((document.getElementById(current) as HTMLInputElement).readOnly).toBe(false);
    // Refused: the focus is still on the button pressed.
    expect(document.activeElement).toBe(submit);
  });

  it("shows the server's refusal as its message", async () => {
    const mocks = contextMocks();
    mocks.changePassword.mockRejectedValue(
      new ApiError(400, "Invalid request", [{ path: "currentPassword", message: "The current password is wrong" }]),
    );
    form.render(mocks);
    fill(current, "old password");
    fill(next, GOOD);
    fill(again, GOOD);
    fireEvent.click(screen.getByRole("button", { name: form.submit }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("The current password is wrong"));
  });
});

describe("the first-password screen", () => {
  it.each([
    { name: "Ada Lovelace", lead: "Ada Lovelace, an administrator set the password" },
    { name: "", lead: "An administrator set the password" },
  ])("addresses the user by name when there is one ($lead)", ({ name, lead }) => {
    render(
      <WithContext state={readyState({ user: { ...ADA, name } })} mocks={contextMocks()}>
        <FirstPasswordScreen />
      </WithContext>,
    );
    expect(document.querySelector("p.hint")!.textContent).toBe(
      `${lead} you signed in with, so somebody else knows it. Pick one only you know — the rest of the app stays closed until you do.`,
    );
  });

  it("offers signing in as somebody else, and no way to cancel", async () => {
    const mocks = contextMocks();
    render(
      <WithContext state={readyState()} mocks={mocks}>
        <FirstPasswordScreen />
      </WithContext>,
    );
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Sign in as somebody else" }));
    await waitFor(() => expect(mocks.signOut).toHaveBeenCalledOnce());
  });
});

describe("the password-change dialog", () => {
  function open(onClose = vi.fn()) {
    const mocks = contextMocks();
    render(
      <WithContext state={readyState({ user: { ...ADA, role: "admin", mustChangePassword: false } })} mocks={mocks}>
        <ChangePasswordDialog onClose={onClose} />
      </WithContext>,
    );
    return { onClose, mocks };
  }

  it("names who is signed in and the role", () => {
    open();
    const dialog = screen.getByRole("dialog", { name: "Change your password" });
    expect(dialog.querySelector(".modal__head .hint")!.textContent).toBe("Ada Lovelace · Admin");
  });

  it("closes on the backdrop and on Escape, but not on a click inside the panel", () => {
    const { onClose } = open();
    fireEvent.click(screen.getByRole("dialog").querySelector(".modal")!);
    fireEvent.click(document.getElementById("new-password")!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector(".modal-backdrop")!);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("closes itself after a change, with no message of its own", async () => {
    const { onClose, mocks } = open();
    fill("current-password", "old password");
    fill("new-password", GOOD);
    fill("confirm-password", GOOD);
    fireEvent.click(screen.getByRole("button", { name: "Change password" }));
    await waitFor(() => expect(onClose).toHaveBeenCalledOnce());
    expect(mocks.changePassword).toHaveBeenCalledOnce();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("PasswordInput", () => {
  function Field() {
    const [value, setValue] = useState("abc");
    return <PasswordInput id="pw" value={value} onChange={setValue} autoComplete="new-password" />;
  }

  it("reveals and hides the password without taking the focus or the caret from the field", () => {
    render(<Field />);
    const input = document.getElementById("pw") as HTMLInputElement;
    input.focus();
    input.setSelectionRange(1, 1);
    const button = screen.getByRole("button", { name: "Show the password" });
    expect(button.getAttribute("aria-controls")).toBe("pw");
    expect(button.getAttribute("aria-pressed")).toBe("false");
    const eye = button.innerHTML;

    // A press must not move the focus: its mouse-down default is suppressed.
    expect(fireEvent.mouseDown(button)).toBe(false);
    fireEvent.click(button);

    expect(input.type).toBe("text");
    expect(input.getAttribute("spellcheck")).toBe("false");
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([1, 1]);
    const hide = screen.getByRole("button", { name: "Hide the password" });
    expect(hide.getAttribute("aria-pressed")).toBe("true");
    expect(hide.title).toBe("Hide the password");
    expect(hide.innerHTML).not.toBe(eye);

    fireEvent.click(hide);
    expect(input.type).toBe("password");
  });

  it("keeps the focus while a request runs: the field refuses typing but is not disabled", () => {
    render(<PasswordInput id="pw" value="" onChange={() => undefined} autoComplete="off" readOnly />);
    const input = document.getElementById("pw") as HTMLInputElement;
    input.focus();
    expect([input.readOnly, input.disabled, document.activeElement === input]).toEqual([true, false, true]);
    expect((screen.getByRole("button", { name: "Show the password" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("PasswordRules", () => {
  it("lists every check of the policy in its order and marks the met ones", () => {
    render(<PasswordRules value="lowercase only" owner={{ email: "ada@example.test", name: "Ada Lovelace" }} hint="Shown to nobody." />);
    const items = [...document.querySelectorAll(".field__checks > li")];
    expect(items.map((li) => li.textContent)).toEqual(PASSWORD_RULES.map((r) => r.label));
    const met = items.filter((li) => li.classList.contains("met")).map((li) => li.textContent);
    expect(met).toEqual([
      "At least 12 characters",
      "No more than 200 characters",
      "A lower-case letter",
      "A symbol, such as ! ? # $ or %",
      "Not your name or your email address",
      "Not one of the passwords machines try first",
    ]);
    expect(screen.getByText("Shown to nobody.").className).toBe("hint");
  });

  it.each([
    ["abc", "", "The same characters again."],
    ["abc", "abc", "Both fields match."],
    ["abc", "abcd", "Not the same yet: 4 characters here, 3 above."],
    ["", "x", "Not the same yet: 1 characters here, 0 above."],
  ])("reads the repeat of %j given %j as %j", (next, repeat, text) => {
    expect(matchReadout(next, repeat)).toBe(text);
  });
});

describe("Snackbar", () => {
  it("shows nothing without messages, the error above the notice, and dismisses each alone", () => {
    const { unmount } = render(
      <WithContext state={readyState()} mocks={contextMocks()}>
        <Snackbar />
      </WithContext>,
    );
    expect(document.querySelector(".snackbar")).toBeNull();
    unmount();

    render(
      <WithContext state={readyState({ error: "The disk is full", notice: "Removed by the studio" })} mocks={contextMocks()}>
        <Snackbar />
      </WithContext>,
    );
    const bar = document.querySelector(".snackbar")!;
    expect(bar.getAttribute("role")).toBe("status");
    expect(bar.getAttribute("aria-live")).toBe("polite");
    const snacks = [...bar.querySelectorAll(".snack")];
    expect(snacks.map((s) => [s.className, s.textContent])).toEqual([
      ["snack error", "The disk is full✕"],
      ["snack", "Removed by the studio✕"],
    ]);
    expect(snacks[0]!.querySelector("svg")).not.toBeNull();

    fireEvent.click(snacks[0]!.querySelector("button")!);
    expect([...document.querySelectorAll(".snack")].map((s) => s.textContent)).toEqual(["Removed by the studio✕"]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(document.querySelector(".snackbar")).toBeNull();
  });
});

describe("a message dismissed from the keyboard", () => {
  it("hands the focus on as it goes: to the next message, else the screen's heading, or the sign-in form", () => {
    render(
      <WithContext state={readyState({ error: "The disk is full", notice: "Removed by the studio" })} mocks={contextMocks()}>
        <h1 tabIndex={-1}>All work</h1>
        <Snackbar />
      </WithContext>,
    );
    const [first, second] = screen.getAllByRole("button", { name: "Dismiss" });
    first!.focus();
    fireEvent.click(first!);
    expect(document.activeElement).toBe(second);
    fireEvent.click(second!);
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "All work" }));
    cleanup();

    render(
      <WithContext state={readyState({ status: "signed-out", user: null, error: "That email and password do not match an account." })} mocks={contextMocks()}>
        <LoginScreen />
      </WithContext>,
    );
    const banner = screen.getByRole("button", { name: "That email and password do not match an account." });
    banner.focus();
    fireEvent.click(banner);
    expect(document.activeElement).toBe(screen.getByLabelText("Email"));
  });
});

describe("Icon", () => {
  it("draws lines in the text colour, fills the solid ones, hides itself from assistive technology", () => {
    const { container } = render(
      <>
        <Icon name="eye" />
        <Icon name="play" size={18} className="x" />
        <Icon name={"nope" as IconName} />
      </>,
    );
    const [line, solid, ...rest] = [...container.querySelectorAll("svg")];
    expect(rest).toEqual([]);
    expect(line!.getAttribute("width")).toBe("22");
    expect(line!.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(line!.getAttribute("aria-hidden")).toBe("true");
    expect(line!.getAttribute("focusable")).toBe("false");
    expect([line!.getAttribute("fill"), line!.getAttribute("stroke"), line!.getAttribute("stroke-width")]).toEqual([
      "none",
      "currentColor",
      "1.8",
    ]);
    expect([solid!.getAttribute("fill"), solid!.getAttribute("stroke"), solid!.getAttribute("width")]).toEqual([
      "currentColor",
      "none",
      "18",
    ]);
    expect(solid!.getAttribute("class")).toBe("x");
  });
});
