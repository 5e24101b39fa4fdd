import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { UserRole } from "@kelvor/shared";
import type { StudioUser } from "../../../src/features/studio/api";
import { StudioScreen } from "../../../src/features/studio/StudioScreen";
import {
  ADDED,
  DIGITS,
  LOWER,
  SYMBOLS,
  UPPER,
  checkPersonForm,
  generatePassword,
  refusalFor,
  removalConfirmed,
  removalRefusalFor,
  removedSentence,
  resetSentence,
} from "../../../src/features/studio/team";
import { deferred, fakeFetch, json, type SeenRequest } from "../../api/fakes";
import { ADA, WithContext, contextMocks, readyState } from "../context";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function person(id: string, role: UserRole, patch: Partial<StudioUser> = {}): StudioUser {
  return {
    id,
    email: `${id}@example.test`,
    name: `Person ${id}`,
    role,
    active: true,
    createdAt: "2025-01-01T00:00:00.000Z",
    lastLoginAt: null,
    mustChangePassword: false,
    ...patch,
  };
}

describe("who may act on whom", () => {
  const others = "Only a role above";
  // actor, target, same id, reset/disable refusal, removal refusal
  it.each([
    ["admin", "admin", false, `${others} admin can change this account`, "You cannot remove another admin's account. Only a role above them can."],
    ["admin", "super_admin", false, `${others} super admin can change this account`, "You cannot remove the account of super admin. Only a role above them can."],
    ["admin", "operator", false, null, null],
    ["admin", "rep", false, null, null],
    ["super_admin", "super_admin", false, `${others} super admin can change this account`, null],
    ["super_admin", "admin", false, null, null],
    ["super_admin", "rep", false, null, null],
    ["admin", "admin", true, "This is your own account — use the menu beside your name", "This is your own account"],
    ["super_admin", "super_admin", true, "This is your own account — use the menu beside your name", "This is your own account"],
  ] as const)("%s on %s (self: %s)", (actorRole, targetRole, self, refusal, removal) => {
    const actor = { id: "me", role: actorRole };
    const target = { id: self ? "me" : "them", role: targetRole };
    expect([refusalFor(actor, target), removalRefusalFor(actor, target)]).toEqual([refusal, removal]);
  });
});

describe("the add form's checks", () => {
  const good = { name: "Ada Lovelace", email: "ada@example.test", password: "Tq7!mzvP-kw3x" };
  it.each([
    [{ name: "   " }, { name: "A name is required" }],
    [{ name: ` ${"n".repeat(120)} ` }, {}],
    [{ name: "n".repeat(121) }, { name: "That name is too long" }],
    [{ email: "  " }, { email: "An email is required" }],
    [{ email: "ada@example" }, { email: "That is not a valid email address" }],
    [{ email: "ada lovelace@example.test" }, { email: "That is not a valid email address" }],
    [{ email: "a@b@example.test" }, { email: "That is not a valid email address" }],
    [{ email: "  ada@example.test " }, {}],
    [{ password: "Short1!" }, { password: "A password must be at least 12 characters" }],
    [{ password: "Lovelace-2024!x" }, { password: "A password must not be your own name or email address" }],
  ])("%o gives %o", (patch, errors) => {
    expect(checkPersonForm({ ...good, ...patch })).toEqual(errors);
  });
});

describe("generatePassword", () => {
  it("gives 17 characters in groups of five, every class present, no look-alikes, over 10,000 runs", () => {
    const pool = new Set(LOWER + UPPER + DIGITS + SYMBOLS);
    const wrong: string[] = [];
    for (let run = 0; run < 10_000; run += 1) {
      const p = generatePassword();
      const chars = p.slice(0, 5) + p.slice(6, 11) + p.slice(12);
      const fine =
        p.length === 17 &&
        p[5] === "-" &&
        p[11] === "-" &&
        [...chars].every((c) => pool.has(c)) &&
        /[a-z]/.test(chars) &&
        /[A-Z]/.test(chars) &&
        /[2-9]/.test(chars) &&
        /[!#%?*]/.test(chars) &&
        !/[0O1lI]/.test(p);
      if (!fine) wrong.push(p);
    }
    expect(wrong).toEqual([]);
  }, 30_000);

  it("gives a fixed password for a fixed byte stream, drawing again past the last whole multiple of a pool", () => {
    const stream = (bytes: number[]) => {
      let i = 0;
      return () => {
        if (i >= bytes.length) throw new Error("the stream ran out");
        return bytes[i++];
      };
    };
    // All zeros: "a", "A", "2", "!", eleven "a", then every swap partner is position 0.
    const zeros = Array<number>(29).fill(0);
    expect(generatePassword(stream(zeros))).toBe("A2!aa-aaaaa-aaaaa");
    // A byte at or above the pool's last whole multiple (240 for 24, 255 for 5) is drawn again,
    // so the pool's first characters are no likelier than the rest.
    expect(generatePassword(stream([250, 240, 0, 0, 0, 255, 0, ...zeros.slice(4)]))).toBe("A2!aa-aaaaa-aaaaa");
    // The remainder picks the character (25 % 24 = 1 in the lower pool, 9 % 8 = 1 in the digits);
    // the first swap sends position 0 to the end.
    expect(generatePassword(stream([25, 0, 9, 1, ...Array<number>(25).fill(0)]))).toBe("A3#aa-aaaaa-aaaab");
  });

  it("draws from the platform's strong random source", () => {
    const spy = vi.spyOn(crypto, "getRandomValues");
    generatePassword();
    expect(spy.mock.calls.length).toBeGreaterThanOrEqual(29);
  });
});

describe("the panel's sentences", () => {
  it.each([
    [0, "Ann is removed from the workspace. No laptop was signed in. Nothing they made went with them — the catalogue kept it."],
    [1, "Ann is removed from the workspace. 1 laptop was signed out, so they stop working immediately. Nothing they made went with them — the catalogue kept it."],
    [3, "Ann is removed from the workspace. 3 laptops were signed out, so they stop working immediately. Nothing they made went with them — the catalogue kept it."],
  ])("a removal that closed %i devices", (n, sentence) => {
    expect(removedSentence("Ann", n)).toBe(sentence);
  });
  it.each([
    [0, "New password set for Ann. They need it at their next sign-in. The app will ask them to choose their own password before anything else works."],
    [1, "New password set for Ann. 1 device signed out — they sign in again with the password you give them. The app will ask them to choose their own password before anything else works."],
    [2, "New password set for Ann. 2 devices signed out — they sign in again with the password you give them. The app will ask them to choose their own password before anything else works."],
  ])("a reset that signed out %i devices", (n, sentence) => {
    expect(resetSentence("Ann", n)).toBe(sentence);
  });
  it.each([
    [" ANN@Example.test ", true],
    ["ann@example.test", true],
    ["ann@example.tes", false],
    ["", false],
  ])("typing %j confirms removing ann@example.test: %s", (typed, ok) => {
    expect(removalConfirmed(typed, "ann@example.test")).toBe(ok);
  });
});

const ME = (role: UserRole) => ({ ...ADA, id: "me", role, mustChangePassword: false });

function show(role: UserRole, users: StudioUser[], route: (req: SeenRequest) => Response | undefined = () => undefined) {
  const net = fakeFetch((req) => route(req) ?? (req.path === "/api/reps" && req.method === "GET" ? json(200, { users }) : json(404, {})));
  render(
    <WithContext state={readyState({ user: ME(role) })} mocks={contextMocks()}>
      <StudioScreen section="studio:team" />
    </WithContext>,
  );
  return net;
}

const rowOf = (email: string) => document.querySelector(`tr[data-person="${email}"]`) as HTMLElement;
const action = (email: string, name: string) => within(rowOf(email)).getByRole("button", { name }) as HTMLButtonElement;

describe("the team panel", () => {
  it("offers an admin only what the server accepts, with the reasons as tooltips", async () => {
    show("admin", [
      person("me", "admin"),
      person("peer", "admin", { lastLoginAt: new Date(Date.now() - 2 * 3600_000).toISOString() }),
      person("rep1", "rep", { active: false, mustChangePassword: true }),
    ]);
    await screen.findByRole("heading", { name: "Team" });
    expect(screen.getByText(/Operators and reps see the library and the presenter\. You can add operator or rep\.$/)).toBeTruthy();
    expect(within(screen.getByLabelText("Role")).getAllByRole("option").map((o) => o.textContent)).toEqual(["Operator", "Rep"]);

    const peer = "peer@example.test";
    expect(action(peer, "Reset password")).toMatchObject({ disabled: true, title: "Only a role above admin can change this account" });
    expect(action(peer, "Disable")).toMatchObject({ disabled: true, title: "Only a role above admin can change this account" });
    expect(action(peer, "Remove")).toMatchObject({
      disabled: true,
      title: "You cannot remove another admin's account. Only a role above them can.",
    });
    expect(within(rowOf(peer)).getByText("2h ago")).toBeTruthy();
    expect(action("me@example.test", "Reset password").title).toBe("This is your own account — use the menu beside your name");

    const rep = "rep1@example.test";
    expect(rowOf(rep).className).toBe("inactive");
    expect(within(rowOf(rep)).getByText("disabled").className).toBe("badge danger");
    expect(within(rowOf(rep)).getByText("has not chosen a password").title).toMatch(/^This account is still on the password/);
    expect(within(rowOf(rep)).getByText("never")).toBeTruthy();
    expect(action(rep, "Enable")).toMatchObject({ disabled: false, title: "Enable Person rep1" });
    expect(action(rep, "Reset password").title).toBe("Give Person rep1 a new password and sign out their devices");
    expect(action(rep, "Remove").disabled).toBe(false);
  });

  it("lets a super admin remove another super admin but not reset or disable them", async () => {
    show("super_admin", [person("me", "super_admin"), person("boss", "super_admin"), person("adm", "admin")]);
    await screen.findByRole("heading", { name: "Team" });
    expect(screen.getByText(/As a super admin you can add anyone except another super admin\.$/)).toBeTruthy();
    expect(within(screen.getByLabelText("Role")).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "Admin",
      "Operator",
      "Rep",
    ]);
    expect(action("boss@example.test", "Remove").disabled).toBe(false);
    expect(action("boss@example.test", "Reset password").disabled).toBe(true);
    expect(action("boss@example.test", "Disable").disabled).toBe(true);
    expect(action("adm@example.test", "Disable").disabled).toBe(false);
    expect(within(rowOf("boss@example.test")).getByText("Super admin").className).toBe("badge");
    expect(within(rowOf("adm@example.test")).getByText("Admin").className).toBe("badge muted");
  });

  it("checks the form before sending, and shows the server's field refusal under the field", async () => {
    let users = [person("me", "admin")];
    const net = show("admin", [], (req) => {
      if (req.path === "/api/reps" && req.method === "GET") return json(200, { users });
      if (req.method === "POST") {
        const body = JSON.parse(req.body!);
        if (body.email === "taken@example.test") {
          return json(409, { error: "Invalid request", details: [{ path: "email", message: "There is already an account with that email address" }] });
        }
        users = [...users, person("new", body.role, { name: body.name, email: body.email, mustChangePassword: true })];
        return json(200, { id: "new" });
      }
      return undefined;
    });
    await screen.findByRole("heading", { name: "Team" });
    const add = screen.getByRole("button", { name: "Add" });
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "n".repeat(121) } });
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "new@example" } });
    await act(async () => fireEvent.click(add));
    expect(screen.getByText("That name is too long")).toBeTruthy();
    expect(screen.getByText("That is not a valid email address")).toBeTruthy();
    expect(screen.getByText("A password must be at least 12 characters")).toBeTruthy();
    expect(screen.getByLabelText("Name").getAttribute("aria-invalid")).toBe("true");
    expect(net.seen.filter((r) => r.method === "POST")).toHaveLength(0);

    fireEvent.change(screen.getByLabelText("Name"), { target: { value: " Grace Hopper " } });
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: " taken@example.test " } });
    fireEvent.change(screen.getByLabelText("Temporary password"), { target: { value: "Tq7!mzvP-kw3x" } });
    // Typing does not clear an error: it stays until the next press.
    expect(screen.getByText("That name is too long")).toBeTruthy();
    await act(async () => fireEvent.click(add));
    expect(screen.queryByText("That name is too long")).toBeNull();
    expect(screen.getByText("There is already an account with that email address").previousElementSibling).toBe(
      screen.getByLabelText("Email"),
    );
    expect(screen.queryByRole("alert")).toBeNull();

    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "grace@example.test" } });
    fireEvent.change(screen.getByLabelText("Role"), { target: { value: "operator" } });
    await act(async () => fireEvent.click(add));
    const sent = net.seen.filter((r) => r.method === "POST").map((r) => JSON.parse(r.body!));
    expect(sent.at(-1)).toEqual({ name: "Grace Hopper", email: "grace@example.test", password: "Tq7!mzvP-kw3x", role: "operator" });
    expect(screen.getByRole("status").textContent).toMatch(/^Added, and the account was created\./);
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("");
    expect((screen.getByLabelText("Temporary password") as HTMLInputElement).value).toBe("");
    expect((screen.getByLabelText("Role") as HTMLSelectElement).value).toBe("rep");
    expect(await screen.findByText("grace@example.test")).toBeTruthy();
  });

  it("removes a person only once their address is typed", async () => {
    let users = [person("me", "admin"), person("ann", "rep", { name: "Ann" })];
    const net = show("admin", [], (req) => {
      if (req.path === "/api/reps" && req.method === "GET") return json(200, { users });
      if (req.method === "DELETE") {
        users = users.filter((u) => u.id !== "ann");
        return json(200, { id: "ann", name: "Ann", email: "ann@example.test", devicesRemoved: 2 });
      }
      return undefined;
    });
    await screen.findByRole("heading", { name: "Team" });
    fireEvent.click(action("ann@example.test", "Remove"));
    const banner = screen.getByRole("group", { name: "Remove an account" });
    const field = within(banner).getByLabelText("Type the email address to confirm removing this account");
    const confirm = within(banner).getByRole("button", { name: "Remove for ever" }) as HTMLButtonElement;
    expect(confirm.getAttribute("aria-disabled")).toBe("true");
    fireEvent.change(field, { target: { value: "ann@example.tes" } });
    expect(confirm.getAttribute("aria-disabled")).toBe("true");
    fireEvent.change(field, { target: { value: "  ANN@example.TEST " } });
    expect(confirm.getAttribute("aria-disabled")).toBe("false");
    await act(async () => fireEvent.click(confirm));
    expect(net.seen.find((r) => r.method === "DELETE")!.path).toBe("/api/reps/ann");
    expect(screen.getByRole("status").textContent).toBe(
      "Ann is removed from the workspace. 2 laptops were signed out, so they stop working immediately. Nothing they made went with them — the catalogue kept it.",
    );
    expect(screen.queryByRole("group", { name: "Remove an account" })).toBeNull();
    await act(async () => undefined);
    expect(screen.queryByText("ann@example.test")).toBeNull();
  });

  it("moves the focus into the removal's confirmation, back to Remove when it is called off, and to the list once removed", async () => {
    let users = [person("me", "admin"), person("ann", "rep", { name: "Ann" })];
    show("admin", [], (req) => {
      if (req.path === "/api/reps" && req.method === "GET") return json(200, { users });
      if (req.method === "DELETE") {
        users = users.filter((u) => u.id !== "ann");
        return json(200, { id: "ann", name: "Ann", email: "ann@example.test", devicesRemoved: 0 });
      }
      return undefined;
    });
    await screen.findByRole("heading", { name: "Team" });
    const field = () => screen.getByLabelText("Type the email address to confirm removing this account");
    for (const callOff of ["Escape", "Keep them"]) {
      action("ann@example.test", "Remove").focus();
      fireEvent.click(action("ann@example.test", "Remove"));
      expect(document.activeElement, "the confirmation opened").toBe(field());
      if (callOff === "Escape") fireEvent.keyDown(field(), { key: "Escape" });
      else fireEvent.click(screen.getByRole("button", { name: "Keep them" }));
      expect(document.activeElement, callOff).toBe(action("ann@example.test", "Remove"));
    }
    fireEvent.click(action("ann@example.test", "Remove"));
    fireEvent.change(field(), { target: { value: "ann@example.test" } });
    const confirm = screen.getByRole("button", { name: "Remove for ever" });
    confirm.focus();
    fireEvent.click(confirm);
    expect([document.activeElement, confirm.getAttribute("aria-disabled")]).toEqual([confirm, "true"]);
    await vi.waitFor(() => expect(screen.queryByText("ann@example.test")).toBeNull());
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 2, name: "People" }));
  });

  it("takes the removed person's row away and moves the focus to the list as the removal answers, before the list is read again", async () => {
    const users = [person("me", "admin"), person("ann", "rep", { name: "Ann" })];
    const reread = deferred<Response>();
    let reads = 0;
    show("admin", [], (req) => {
      if (req.path === "/api/reps" && req.method === "GET") return reads++ === 0 ? json(200, { users }) : (reread.promise as never);
      if (req.method === "DELETE") return json(200, { id: "ann", name: "Ann", email: "ann@example.test", devicesRemoved: 0 });
      return undefined;
    });
    await screen.findByRole("heading", { name: "Team" });
    action("ann@example.test", "Remove").focus();
    fireEvent.click(action("ann@example.test", "Remove"));
    fireEvent.change(screen.getByLabelText("Type the email address to confirm removing this account"), {
      target: { value: "ann@example.test" },
    });
    fireEvent.click(screen.getByRole("button", { name: "Remove for ever" }));
    await vi.waitFor(() => expect(screen.queryByRole("group", { name: "Remove an account" })).toBeNull());
    expect([rowOf("ann@example.test"), document.activeElement]).toEqual([
      null,
      screen.getByRole("heading", { level: 2, name: "People" }),
    ]);
    await act(async () => reread.resolve(json(200, { users: users.slice(0, 1) })));
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 2, name: "People" }));
  });

  it("holds the focus on its loading line, opened in place of a view that took it, then hands it to the list", async () => {
    show("admin", [person("me", "admin")]);
    expect(document.activeElement).toBe(screen.getByText("Loading the team…"));
    await screen.findByRole("heading", { name: "Team" });
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 2, name: "People" }));
  });

  it("keeps the focus on Add while it adds", async () => {
    const answer = deferred<Response>();
    show("admin", [person("me", "admin")], (req) => (req.method === "POST" ? (answer.promise as never) : undefined));
    await screen.findByRole("heading", { name: "Team" });
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Bea" } });
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "bea@example.test" } });
    fireEvent.change(screen.getByLabelText("Temporary password"), { target: { value: "Quiet harbour lantern 2025!" } });
    const add = screen.getByRole("button", { name: "Add" });
    add.focus();
    fireEvent.click(add);
    expect([document.activeElement, add.textContent, add.getAttribute("aria-disabled")]).toEqual([add, "Adding…", "true"]);
    await act(async () => answer.resolve(json(200, { id: "bea" })));
    await vi.waitFor(() => expect(add.textContent).toBe("Add"));
    expect(document.activeElement).toBe(add);
  });

  it("keeps the form and the list when the re-read after an add fails, and reads again from Try again", async () => {
    let users = [person("me", "admin")];
    let reading = () => json(200, { users });
    show("admin", [], (req) => {
      if (req.method === "POST") {
        users = [...users, person("bea", "rep", { name: "Bea" })];
        return json(200, { id: "bea" });
      }
      return req.path === "/api/reps" && req.method === "GET" ? reading() : undefined;
    });
    await screen.findByRole("heading", { name: "Team" });
    reading = () => json(503, {});
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Bea" } });
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "bea@example.test" } });
    fireEvent.change(screen.getByLabelText("Temporary password"), { target: { value: "Quiet harbour lantern 2025!" } });
    const add = screen.getByRole("button", { name: "Add" });
    add.focus();
    fireEvent.click(add);
    const failed = await screen.findByRole("alert");
    expect(failed.textContent).toBe("Could not load the team (503). The list of people below is as it was last read.");
    expect([document.activeElement, screen.getByRole("status").textContent]).toEqual([add, ADDED]);
    expect(rowOf("me@example.test")).toBeTruthy();

    reading = () => json(200, { users });
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await vi.waitFor(() => expect(rowOf("bea@example.test")).toBeTruthy());
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("disables and enables without a confirmation, and a refusal shows the server's sentence", async () => {
    const net = show("admin", [person("me", "admin"), person("op", "operator")], (req) =>
      req.method === "PATCH" ? json(403, { error: "Only a role above operator can change this account" }) : undefined,
    );
    await screen.findByRole("heading", { name: "Team" });
    await act(async () => fireEvent.click(action("op@example.test", "Disable")));
    expect(JSON.parse(net.seen.find((r) => r.method === "PATCH")!.body!)).toEqual({ active: false });
    expect(screen.getByRole("alert").textContent).toBe("Only a role above operator can change this account");
  });
});

describe("resetting a password", () => {
  async function openReset(route: (req: SeenRequest) => Response | undefined = () => undefined) {
    const net = show("admin", [person("me", "admin"), person("ann", "rep", { name: "Ann Marsh" })], route);
    await screen.findByRole("heading", { name: "Team" });
    fireEvent.click(action("ann@example.test", "Reset password"));
    return net;
  }

  it("starts with a generated password in clear, selected, with no autofill, and reports the reset", async () => {
    const net = await openReset((req) =>
      req.method === "POST" ? json(200, { id: "ann", devicesSignedOut: 0 }) : undefined,
    );
    const dialog = screen.getByRole("dialog", { name: "Ann Marsh" });
    expect(within(dialog).getByText("ann@example.test · Rep")).toBeTruthy();
    const field = within(dialog).getByLabelText("New password") as HTMLInputElement;
    expect(field.type).toBe("text");
    expect(field.getAttribute("autocomplete")).toBe("off");
    expect(field.value).toMatch(/^[^-]{5}-[^-]{5}-[^-]{5}$/);
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 17]);
    const first = field.value;
    fireEvent.click(within(dialog).getByRole("button", { name: "Another" }));
    expect(field.value).not.toBe(first);

    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Set password" })));
    expect(JSON.parse(net.seen.find((r) => r.method === "POST")!.body!)).toEqual({ password: field.value });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("status").textContent).toBe(
      "New password set for Ann Marsh. They need it at their next sign-in. The app will ask them to choose their own password before anything else works.",
    );
    // A reset changes nothing in the list.
    expect(net.to("/api/reps")).toHaveLength(1);
  });

  it("refuses a password the policy refuses until another one passes", async () => {
    await openReset();
    const dialog = screen.getByRole("dialog");
    const field = within(dialog).getByLabelText("New password");
    const set = within(dialog).getByRole("button", { name: "Set password" }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: "Marsh-2024!abc" } });
    expect(set.getAttribute("aria-disabled")).toBe("true");
    // The button cannot be pressed, and a browser submits nothing on Enter then: Enter in the
    // field is what shows the refusal.
    fireEvent.keyDown(field, { key: "Enter" });
    expect(within(dialog).getByRole("alert").textContent).toBe("A password must not be your own name or email address");
    fireEvent.click(within(dialog).getByRole("button", { name: "Another" }));
    expect(set.getAttribute("aria-disabled")).toBe("false");
  });

  it("sets a passing password once on Enter in its field", async () => {
    const net = await openReset((req) =>
      req.method === "POST" ? json(200, { id: "ann", devicesSignedOut: 2 }) : undefined,
    );
    const field = within(screen.getByRole("dialog")).getByLabelText("New password") as HTMLInputElement;
    const value = field.value;
    await act(async () => {
      fireEvent.keyDown(field, { key: "Enter" });
      fireEvent.submit(field.closest("form")!);
    });
    expect(net.seen.filter((r) => r.method === "POST").map((r) => JSON.parse(r.body!))).toEqual([{ password: value }]);
    expect(screen.getByRole("status").textContent).toMatch(/^New password set for Ann Marsh\. 2 devices signed out/);
  });

  it("stays open with the server's sentence, and closes on Escape leaving nothing behind", async () => {
    await openReset((req) => (req.method === "POST" ? json(403, { error: "Only a role above rep can change this account" }) : undefined));
    const dialog = screen.getByRole("dialog");
    const value = (within(dialog).getByLabelText("New password") as HTMLInputElement).value;
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Set password" })));
    expect(within(dialog).getByRole("alert").textContent).toBe("Only a role above rep can change this account");
    expect((within(dialog).getByLabelText("New password") as HTMLInputElement).value).toBe(value);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.body.innerHTML).not.toContain(value);
    // Opened again, it starts from a new password.
    fireEvent.click(action("ann@example.test", "Reset password"));
    expect((screen.getByLabelText("New password") as HTMLInputElement).value).not.toBe(value);
  });
});
