import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Measurements, UserRole } from "@kelvor/shared";
import type { PurgeResult, StudioItemDetail } from "../../../src/features/studio/api";
import { deletionConfirmed, deletionReport, fileLine, statusWords } from "../../../src/features/studio/editorWords";
import { CONVERSION_RECHECK_MS, ItemEditor } from "../../../src/features/studio/ItemEditor";
import type { UploadProgress } from "../../../src/features/studio/upload";
import { deferred, fakeFetch, json, type SeenRequest } from "../../api/fakes";
import { ADA, WithContext, contextMocks, readyState } from "../context";

// The pipeline itself is tested on its own; here it is a stand-in the test drives.
const pipeline = vi.hoisted(() => ({
  upload: vi.fn<
    (api: unknown, args: { itemId: string; versionId: string; file: File; onProgress?: (p: UploadProgress) => void }) =>
      Promise<{ artifactId: string; measurements: Measurements }>
  >(),
}));
vi.mock("../../../src/features/studio/upload", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../../src/features/studio/upload")>()),
  uploadArtifact: pipeline.upload,
}));

beforeEach(() => {
  pipeline.upload.mockReset();
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const TAGS = {
  facets: {
    sectors: ["sports", "retired-value"],
    serviceLines: [],
    regions: ["uae"],
    deliveryTypes: ["film"],
    projectScales: [],
    clientTypes: [],
    years: [2024],
  },
  signals: {
    crowdPleaser: 4,
    dealCloser: null,
    wowFactor: 5,
    technicalDepth: null,
    audienceFit: [],
    answersObjection: [],
    budgetBand: [],
    showWhen: null,
    avoidWhen: null,
  },
};

const VERSION = {
  id: "v2",
  versionNo: 2,
  changelog: "Shorter cut",
  isCurrent: true,
  publishedAt: null,
  artifacts: [{ id: "a1" }, { id: "a2" }],
};

function detail(patch: Partial<StudioItemDetail> = {}): StudioItemDetail {
  return {
    id: "i1",
    title: "Harbour film",
    kind: "video",
    summary: null,
    clientName: null,
    status: "draft",
    tags: structuredClone(TAGS),
    currentVersion: VERSION as unknown as StudioItemDetail["currentVersion"],
    updatedAt: new Date().toISOString(),
    coverUrl: null,
    playableArtifacts: 2,
    ...patch,
  } as StudioItemDetail;
}

type Route = (req: SeenRequest) => Response | undefined | Promise<Response | undefined>;

/** The editor on its own, over a fake server that answers the item from `current` and whatever `route` takes. */
function open(current: { item: StudioItemDetail }, route: Route = () => undefined, role: UserRole = "admin") {
  const net = fakeFetch(async (req) => {
    const answer = await route(req);
    if (answer) return answer;
    if (req.method === "GET" && req.path === "/api/items/i1") return json(200, current.item);
    if (req.method === "PATCH" && req.path === "/api/items/i1") return json(200, { id: "i1", status: "draft" });
    return json(404, { error: `no route for ${req.method} ${req.path}` });
  });
  const mocks = contextMocks();
  const onClose = vi.fn();
  render(
    <WithContext state={readyState({ user: { ...ADA, role, mustChangePassword: false } })} mocks={mocks}>
      <ItemEditor itemId="i1" onClose={onClose} />
    </WithContext>,
  );
  return { net, mocks, onClose };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const bodyOf = (req: SeenRequest) => JSON.parse(req.body ?? "null");
const patches = (net: ReturnType<typeof fakeFetch>) => net.seen.filter((r) => r.method === "PATCH").map(bodyOf);

describe("the focus", () => {
  it("is on the editor's heading from its opening, before the item arrives, and then on the item's title", async () => {
    const read = deferred<Response>();
    const current = { item: detail() };
    open(current, (req) => (req.method === "GET" ? read.promise : undefined));
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Loading…" }));
    await act(async () => read.resolve(json(200, current.item)));
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Harbour film" }));
  });

  it("stays on Save while it saves, refusing a second press, and once saved", async () => {
    const answer = deferred<Response>();
    const { net } = open({ item: detail() }, (req) => (req.method === "PATCH" ? answer.promise : undefined));
    await screen.findByRole("heading", { name: "Harbour film" });
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Harbour film, 60s" } });
    button("Save changes").focus();
    fireEvent.click(button("Save changes"));
    await act(async () => undefined);
    expect([document.activeElement, button("Saving…").getAttribute("aria-disabled")]).toEqual([button("Saving…"), "true"]);
    fireEvent.click(button("Saving…"));
    await act(async () => answer.resolve(json(200, { id: "i1", status: "draft" })));
    await vi.waitFor(() => expect(document.activeElement).toBe(button("Saved")));
    expect(patches(net)).toHaveLength(1);
  });
});

describe("the focus after each action", () => {
  // Each action answers late, as a slow server would: while it runs its control keeps the focus
  // and refuses another press; when it ends the focus is on the control it names, never on the
  // page's body.
  interface Case {
    status: StudioItemDetail["status"];
    /** Gets the action ready and answers its control. */
    prepare(): HTMLElement;
    /** Whether this request is the one the action waits for. */
    waits(req: SeenRequest): boolean;
    /** The item as read after the action. */
    after?: Partial<StudioItemDetail>;
    /** Where the focus ends. */
    lands(): HTMLElement;
  }
  const title = () => screen.getByRole("heading", { level: 1, name: "Harbour film" });
  const cases: [string, Case][] = [
    ["Publish to reps", { status: "draft", prepare: () => button("Publish to reps"), waits: (r) => r.method === "PATCH", after: { status: "published" }, lands: () => button("Unpublish") }],
    ["Unpublish", { status: "published", prepare: () => button("Unpublish"), waits: (r) => r.method === "PATCH", after: { status: "draft" }, lands: () => button("Publish to reps") }],
    ["Put back in the catalogue", { status: "archived", prepare: () => button("Put back in the catalogue"), waits: (r) => r.method === "PATCH", after: { status: "draft" }, lands: () => button("Publish to reps") }],
    [
      "Remove it",
      {
        status: "published",
        prepare: () => {
          fireEvent.click(button("Remove from catalogue"));
          return button("Remove it");
        },
        waits: (r) => r.method === "DELETE",
        after: { status: "archived" },
        lands: title,
      },
    ],
    [
      "Open a new version",
      {
        status: "draft",
        prepare: () => {
          fireEvent.change(screen.getByLabelText("What changed, in one line"), { target: { value: "New grade" } });
          return button("Open a new version");
        },
        waits: (r) => r.method === "POST",
        lands: () => button("Open a new version"),
      },
    ],
    [
      "Delete for ever",
      {
        status: "draft",
        prepare: () => {
          fireEvent.click(button("Delete for ever"));
          const banner = screen.getByRole("group", { name: "Delete for ever" });
          fireEvent.change(within(banner).getByRole("textbox"), { target: { value: "Harbour film" } });
          return within(banner).getByRole("button", { name: "Delete for ever" });
        },
        waits: (r) => r.method === "DELETE",
        lands: () => screen.getByRole("heading", { level: 1, name: "Deleted for ever" }),
      },
    ],
  ];

  it.each(cases)("%s", async (_, c) => {
    const answer = deferred<void>();
    const current = { item: detail({ status: c.status }) };
    open(current, async (req) => {
      if (!c.waits(req)) return undefined;
      await answer.promise;
      current.item = { ...current.item, ...c.after };
      if (req.method === "POST") return json(200, { id: "v3", versionNo: 3 });
      if (req.path.endsWith("/purge")) return json(200, { title: "Harbour film", files: 2, bytes: 10 });
      return json(200, { id: "i1", status: current.item.status, archived: true });
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    const control = c.prepare();
    control.focus();
    fireEvent.click(control);
    await act(async () => undefined);
    expect(document.activeElement, "while it runs").toBe(control);
    expect(control.getAttribute("aria-disabled")).toBe("true");
    await act(async () => answer.resolve());
    await vi.waitFor(() => expect(document.activeElement).toBe(c.lands()));
  });

  it("an upload started from the keyboard keeps the focus on the file chooser", async () => {
    const running = deferred<{ artifactId: string; measurements: Measurements }>();
    pipeline.upload.mockImplementation(() => running.promise);
    open({ item: detail() });
    await screen.findByRole("heading", { name: "Harbour film" });
    const chooser = screen.getByLabelText("Upload the master file") as HTMLInputElement;
    chooser.focus();
    fireEvent.change(chooser, { target: { files: [new File(["png"], "menu.png", { type: "image/png" })] } });
    await act(async () => undefined);
    expect([document.activeElement, chooser.getAttribute("aria-disabled")]).toEqual([chooser, "true"]);
    await act(async () => running.resolve({ artifactId: "a9", measurements: { durationMs: null, width: 1, height: 1, pageCount: null } }));
    await vi.waitFor(() => expect(chooser.getAttribute("aria-disabled")).toBe("false"));
    expect(document.activeElement).toBe(chooser);
  });

  it("Load their changes hands the focus to the title when its banner goes", async () => {
    const current = { item: detail() };
    const reread = deferred<void>();
    let reads = 0;
    open(current, async (req) => {
      if (req.method === "PATCH") return json(412, { error: "Someone else changed this item since you opened it." });
      if (req.method === "GET" && ++reads > 1) await reread.promise;
      return undefined;
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "Mine" } });
    await act(async () => fireEvent.click(button("Save changes")));
    const load = button("Load their changes");
    load.focus();
    fireEvent.click(load);
    await act(async () => undefined);
    expect([document.activeElement, load.getAttribute("aria-disabled")]).toEqual([load, "true"]);
    await act(async () => reread.resolve());
    await vi.waitFor(() => expect(screen.queryByRole("button", { name: "Load their changes" })).toBeNull());
    expect(document.activeElement).toBe(title());
  });

  it("an item that cannot be read still has a first-level heading", async () => {
    open({ item: detail() }, () => json(404, { error: "That item is not in the catalogue any more." }));
    await screen.findByRole("alert");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("This item could not be opened");
  });
});

describe("deleting for ever", () => {
  // typed, title field, loaded title → enabled
  it.each([
    ["Harbour film ", "Harbour film", "Harbour film", true],
    ["  Harbour film", "Harbour film  ", "Harbour film", true],
    ["harbour film", "Harbour film", "Harbour film", false],
    ["Harbour", "Harbour film", "Harbour film", false],
    ["", "Harbour film", "Harbour film", false],
    ["   ", "Harbour film", "Harbour film", false],
    // An emptied title field is confirmed against the title as loaded, never against nothing.
    ["", "", "Harbour film", false],
    ["  ", "   ", "Harbour film", false],
    ["Harbour film", "", "Harbour film", true],
    // An unsaved edit of the title is what is typed against.
    ["New name", "New name", "Harbour film", true],
    ["Harbour film", "New name", "Harbour film", false],
  ])("typed %j with the field at %j (loaded %j) enables it: %s", (typed, field, loaded, enabled) => {
    expect(deletionConfirmed(typed, field, loaded)).toBe(enabled);
  });

  it("asks for the title typed, then shows the server's report", async () => {
    const current = { item: detail() };
    const purge = deferred<Response>();
    const { net, mocks } = open(current, (req) => (req.path === "/api/items/i1/purge" ? purge.promise : undefined));
    await screen.findByRole("heading", { name: "Harbour film" });
    // The title field emptied: the banner still names the loaded title, and nothing typed matches nothing.
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "" } });
    fireEvent.click(button("Delete for ever"));
    const banner = screen.getByRole("group", { name: "Delete for ever" });
    const field = within(banner).getByLabelText("Type the item's name to confirm deleting it for ever");
    expect(field.getAttribute("placeholder")).toBe("Harbour film");
    const confirm = within(banner).getByRole("button", { name: "Delete for ever" }) as HTMLButtonElement;
    expect(confirm.getAttribute("aria-disabled")).toBe("true");
    fireEvent.change(field, { target: { value: "harbour film" } });
    expect(confirm.getAttribute("aria-disabled")).toBe("true");
    fireEvent.change(field, { target: { value: "Harbour film " } });
    expect(confirm.getAttribute("aria-disabled")).toBe("false");

    confirm.focus();
    fireEvent.click(confirm);
    expect(confirm.textContent).toBe("Deleting…");
    expect(confirm.getAttribute("aria-disabled")).toBe("true");
    await act(async () =>
      purge.resolve(
        json(200, { id: "i1", title: "Harbour film", versions: 2, files: 5, filesLeft: 2, viewings: 1, devices: 3 }),
      ),
    );
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Deleted for ever" }));
    expect(screen.getByText(/is gone:/).closest("p")!.textContent).toBe(
      "Harbour film is gone: 2 versions and 5 files removed from storage. The 1 record of it being shown went with it. The 3 active laptops delete their own copies on their next sync.",
    );
    expect(screen.getByRole("alert").textContent).toMatch(/^2 files could not be removed from storage\. The item/);
    expect(net.to("/api/items/i1/purge")[0].method).toBe("DELETE");
    // The re-read is what removes this laptop's own copy.
    expect(mocks.refreshCatalogue).toHaveBeenCalledTimes(1);
    expect(button("Back to the catalogue")).toBeTruthy();
  });

  const purged = (patch: Partial<PurgeResult>): PurgeResult => ({
    id: "i1",
    title: "T",
    versions: 1,
    files: 1,
    filesLeft: 0,
    viewings: 0,
    devices: 0,
    ...patch,
  });
  it.each([
    [
      purged({}),
      " is gone: 1 version and 1 file removed from storage. It had never been shown in a meeting, so no history was lost. No active device is left to hold a copy.",
      null,
    ],
    [
      purged({ versions: 3, files: 0, viewings: 4, devices: 1, filesLeft: 1 }),
      " is gone: 3 versions and 0 files removed from storage. The 4 records of it being shown went with it. The one active laptop deletes their own copies on their next sync.",
      "1 file could not be removed from storage. The item is out of the catalogue regardless; what is left is bytes nothing points at any more, and worth clearing by hand.",
    ],
    [
      purged({ filesLeft: 2 }),
      expect.any(String),
      "2 files could not be removed from storage. The item is out of the catalogue regardless; what is left is bytes nothing points at any more, and worth clearing by hand.",
    ],
  ])("reports %o", (result, after, warning) => {
    expect(deletionReport(result)).toEqual({ after, warning });
  });

  it("is offered to administrators, and a failure keeps the banner open with the server's sentence", async () => {
    const current = { item: detail() };
    open(current, (req) =>
      req.path === "/api/items/i1/purge" ? json(404, { error: "That item is not in the catalogue any more." }) : undefined,
    );
    await screen.findByRole("heading", { name: "Harbour film" });
    fireEvent.click(button("Delete for ever"));
    const banner = screen.getByRole("group", { name: "Delete for ever" });
    fireEvent.change(within(banner).getByRole("textbox"), { target: { value: "Harbour film" } });
    await act(async () => fireEvent.click(within(banner).getByRole("button", { name: "Delete for ever" })));
    expect(screen.getByRole("alert").textContent).toBe("That item is not in the catalogue any more.");
    expect(screen.getByRole("group", { name: "Delete for ever" })).toBeTruthy();
    fireEvent.click(within(banner).getByRole("button", { name: "Keep it" }));
    expect(screen.queryByRole("group", { name: "Delete for ever" })).toBeNull();
  });

  it.each([
    ["Remove from catalogue", "Remove from the catalogue", (group: HTMLElement) => group],
    ["Delete for ever", "Delete for ever", (group: HTMLElement) => within(group).getByRole("textbox")],
  ])("moves the focus into the %s confirmation, and Escape gives it back to the button", async (label, group, first) => {
    open({ item: detail() });
    await screen.findByRole("heading", { name: "Harbour film" });
    button(label).focus();
    fireEvent.click(button(label));
    const banner = screen.getByRole("group", { name: group });
    expect(document.activeElement).toBe(first(banner));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("group", { name: group })).toBeNull();
    expect(document.activeElement).toBe(button(label));
  });
});

describe("saving", () => {
  it("publishes an unsaved title together with the status, and the reload shows the server's values", async () => {
    const current = { item: detail() };
    const { net, mocks } = open(current, (req) => {
      if (req.method === "PATCH") {
        const body = bodyOf(req);
        current.item = { ...current.item, title: body.title, status: body.status ?? current.item.status };
        return json(200, { id: "i1", status: current.item.status });
      }
      return undefined;
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    expect(button("Saved").getAttribute("aria-disabled")).toBe("true");
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Harbour film, 60s" } });
    // The heading follows the field as it is typed.
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Harbour film, 60s");
    expect(button("Save changes").getAttribute("aria-disabled")).toBe("false");
    await act(async () => fireEvent.click(button("Publish to reps")));
    // Only what was edited goes, with the status.
    expect(patches(net)).toEqual([{ title: "Harbour film, 60s", status: "published" }]);
    expect(screen.getByRole("status").textContent).toBe("Saved. Reps pick this up on their next sync.");
    expect(screen.getByText(/^Live for reps · v2 · updated/)).toBeTruthy();
    expect(button("Unpublish")).toBeTruthy();
    expect(button("Saved").getAttribute("aria-disabled")).toBe("true");
    expect(mocks.refreshCatalogue).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["spaces", "   ", "A title is required"],
    ["a no-break space and a tab", "\u00a0\t", "A title is required"],
    ["zero-width characters", "\u200b\u200d\u2060", "A title is required"],
    ["the Mongolian vowel separator", " \u180e ", "A title is required"],
    ["a lone combining mark", "\u0301", "A title is required"],
    ["201 characters", "t".repeat(201), "That title is too long"],
  ])("refuses a title of %s with the rule's sentence and sends nothing", async (_, title, sentence) => {
    const { net } = open({ item: detail() });
    await screen.findByRole("heading", { name: "Harbour film" });
    const field = screen.getByLabelText("Title");
    fireEvent.change(field, { target: { value: title } });
    await act(async () => fireEvent.click(button("Save changes")));
    expect(screen.getByRole("alert").textContent).toBe(sentence);
    expect(patches(net)).toEqual([]);
    expect(screen.queryByRole("status")).toBeNull();
    expect(button("Save changes").getAttribute("aria-disabled")).toBe("false");
    // The sentence is tied to the field it is about, until the title is one the rule takes.
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(field.getAttribute("aria-describedby")!)?.textContent).toBe(sentence);
    fireEvent.change(field, { target: { value: "Harbour film, 60s" } });
    expect(field.hasAttribute("aria-invalid")).toBe(false);
    expect(field.hasAttribute("aria-describedby")).toBe(false);
  });

  it("sends a title without the white space around it", async () => {
    const { net } = open({ item: detail() });
    await screen.findByRole("heading", { name: "Harbour film" });
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "  Harbour film, 60s  " } });
    await act(async () => fireEvent.click(button("Save changes")));
    expect(patches(net).map((p) => p.title)).toEqual(["Harbour film, 60s"]);
  });

  it("puts a removed item back as a draft with its pending edits", async () => {
    const current = { item: detail({ status: "archived" }) };
    const { net } = open(current);
    await screen.findByRole("heading", { name: "Harbour film" });
    expect(screen.queryByRole("button", { name: "Remove from catalogue" })).toBeNull();
    fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "Back for the spring pitch" } });
    await act(async () => fireEvent.click(button("Put back in the catalogue")));
    expect(patches(net)).toEqual([{ summary: "Back for the spring pitch", status: "draft" }]);
    expect(screen.getByRole("status").textContent).toBe(
      "Back in the catalogue as a draft. Publish it when you want reps to see it again.",
    );
  });

  it("edits facets, scores and cues and sends every other tag back as loaded", async () => {
    const current = { item: detail() };
    const { net, mocks } = open(current);
    await screen.findByRole("heading", { name: "Harbour film" });
    const sectors = screen.getByRole("group", { name: "Sector" });
    // A value the vocabulary no longer offers stays visible and removable.
    expect(within(sectors).getByRole("button", { name: "Retired Value" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(within(sectors).getByRole("button", { name: "Real Estate" }));
    // Pressed twice: the value is back, at the end of the list.
    fireEvent.click(within(sectors).getByRole("button", { name: "Sports" }));
    fireEvent.click(within(sectors).getByRole("button", { name: "Sports" }));
    fireEvent.change(screen.getByLabelText("Crowd pleaser"), { target: { value: "" } });
    fireEvent.change(screen.getByLabelText("Deal closer"), { target: { value: "5" } });
    fireEvent.change(screen.getByLabelText("Show it when"), { target: { value: "A first meeting" } });
    await act(async () => fireEvent.click(button("Save changes")));
    const [sent] = patches(net);
    expect(sent.tags.facets).toEqual({ ...TAGS.facets, sectors: ["retired-value", "real-estate", "sports"] });
    expect(sent.tags.signals).toEqual({
      ...TAGS.signals,
      crowdPleaser: null,
      dealCloser: 5,
      showWhen: "A first meeting",
    });
    expect("status" in sent).toBe(false);
    // The adder is there for an administrator, and adds to the vocabulary only.
    expect(within(sectors).getByRole("button", { name: /Add/ })).toBeTruthy();
    expect(mocks.addFacetValue).not.toHaveBeenCalled();
  });

  // Neither an upload nor a new version saves anything, so neither may take an edit away.
  it.each([
    [
      "opening a new version",
      async () => {
        fireEvent.change(screen.getByLabelText("What changed, in one line"), { target: { value: " New grade " } });
        await act(async () => fireEvent.click(button("Open a new version")));
        expect(screen.getByRole("status").textContent).toBe("Version 3 opened. Upload a file into it.");
      },
    ],
    [
      "an upload",
      async () => {
        await act(async () =>
          fireEvent.change(screen.getByLabelText("Upload the master file"), {
            target: { files: [new File(["png"], "menu.png", { type: "image/png" })] },
          }),
        );
        expect(screen.getByRole("status").textContent).toMatch(/^Uploaded as an image \(1600×900\)/);
      },
    ],
  ])("%s keeps the unsaved edits over the server's fresh values", async (_, act_) => {
    const current = { item: detail() };
    const { net } = open(current, (req) => {
      if (req.method === "POST" && req.path === "/api/items/i1/versions") {
        current.item = detail({
          currentVersion: { ...VERSION, id: "v3", versionNo: 3, artifacts: [] } as never,
          playableArtifacts: 0,
          summary: "Changed on the server",
        });
        return json(200, { id: "v3", versionNo: 3 });
      }
      return undefined;
    });
    // What the upload settles on the server: the kind follows the file.
    pipeline.upload.mockImplementation(async () => {
      current.item = detail({ kind: "image", summary: "Changed on the server", playableArtifacts: 1 });
      return { artifactId: "a9", measurements: { durationMs: null, width: 1600, height: 900, pageCount: null } };
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    const sectors = () => screen.getByRole("group", { name: "Sector" });
    fireEvent.click(within(sectors()).getByRole("button", { name: "Real Estate" }));
    fireEvent.click(within(screen.getByRole("group", { name: "Region" })).getByRole("button", { name: "UAE" }));
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Harbour film, 60s" } });
    fireEvent.change(screen.getByLabelText("Deal closer"), { target: { value: "5" } });
    await act_();
    // The edits stand and still ask to be saved…
    expect(within(sectors()).getByRole("button", { name: "Real Estate" }).getAttribute("aria-pressed")).toBe("true");
    expect(
      within(screen.getByRole("group", { name: "Region" })).getByRole("button", { name: "UAE" }).getAttribute("aria-pressed"),
    ).toBe("false");
    expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("Harbour film, 60s");
    expect(button("Save changes").getAttribute("aria-disabled")).toBe("false");
    // …while what nobody touched here is the server's.
    expect((screen.getByLabelText("Summary") as HTMLTextAreaElement).value).toBe("Changed on the server");
    await act(async () => fireEvent.click(button("Save changes")));
    const [sent] = patches(net);
    expect(sent.title).toBe("Harbour film, 60s");
    expect("summary" in sent).toBe(false);
    expect(sent.tags.facets).toEqual({ ...TAGS.facets, sectors: ["sports", "retired-value", "real-estate"], regions: [] });
    expect(sent.tags.signals).toEqual({ ...TAGS.signals, dealCloser: 5 });
  });

  describe("while someone else edits the same item", () => {
    // The item as the server holds it, with the entity tag that changes with every write.
    const server = () => {
      const held = { item: detail(), etag: '"t1"' };
      const save = (from: "them" | "here", body: Partial<StudioItemDetail>) => {
        held.item = { ...held.item, ...body };
        held.etag = `"t${Number(held.etag.slice(2, -1)) + 1}"`;
        return from;
      };
      const route: Route = (req) => {
        if (req.method === "GET" && req.path === "/api/items/i1") return json(200, held.item, { etag: held.etag });
        if (req.method !== "PATCH" || req.path !== "/api/items/i1") return undefined;
        if (req.headers["if-match"] !== held.etag) {
          return json(412, { error: "Someone else changed this item since you opened it." });
        }
        save("here", bodyOf(req));
        return json(200, { id: "i1", status: held.item.status });
      };
      return { held, save, route };
    };

    it("a save sends only the fields edited here, on the read it was made from", async () => {
      const { held, route } = server();
      const { net } = open(held, route);
      await screen.findByRole("heading", { name: "Harbour film" });
      fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "For the spring pitch" } });
      await act(async () => fireEvent.click(button("Save changes")));
      const [sent] = net.seen.filter((r) => r.method === "PATCH");
      expect(bodyOf(sent)).toEqual({ summary: "For the spring pitch" });
      expect(sent.headers["if-match"]).toBe('"t1"');
      expect(screen.getByRole("status").textContent).toBe("Saved. Reps pick this up on their next sync.");

      // The next save is made on the read that followed.
      fireEvent.click(within(screen.getByRole("group", { name: "Region" })).getByRole("button", { name: "UAE" }));
      await act(async () => fireEvent.click(button("Save changes")));
      const second = net.seen.filter((r) => r.method === "PATCH")[1];
      expect(Object.keys(bodyOf(second))).toEqual(["tags"]);
      expect(second.headers["if-match"]).toBe('"t2"');
      expect(held.item.tags.facets.regions).toEqual([]);
    });

    it("a save refused as changed since says so, keeps the edits, and loads their changes under them", async () => {
      const { held, save, route } = server();
      const { net, mocks } = open(held, route);
      await screen.findByRole("heading", { name: "Harbour film" });
      // Here: the summary and a region. Meanwhile there: the title, a sector and the summary too.
      fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "Mine" } });
      fireEvent.click(within(screen.getByRole("group", { name: "Region" })).getByRole("button", { name: "UAE" }));
      save("them", {
        title: "Harbour film, final",
        summary: "Theirs",
        tags: { ...TAGS, facets: { ...TAGS.facets, sectors: ["sports", "retired-value", "real-estate"] } } as never,
      });

      await act(async () => fireEvent.click(button("Save changes")));
      expect(screen.getByRole("alert").textContent).toMatch(
        /^Someone else changed this item since you opened it, so nothing was saved\. Your edits are still here: load their changes, then save again\./,
      );
      expect(screen.queryByRole("status")).toBeNull();
      expect(held.item.summary).toBe("Theirs");
      expect((screen.getByLabelText("Summary") as HTMLTextAreaElement).value).toBe("Mine");
      const region = () =>
        within(screen.getByRole("group", { name: "Region" })).getByRole("button", { name: "UAE" }).getAttribute("aria-pressed");
      expect(region()).toBe("false");
      expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("Harbour film");
      // No save goes out until their changes are loaded.
      expect(button("Save changes").getAttribute("aria-disabled")).toBe("true");
      await act(async () => fireEvent.click(button("Save changes")));
      expect(net.seen.filter((r) => r.method === "PATCH")).toHaveLength(1);
      expect(mocks.refreshCatalogue).not.toHaveBeenCalled();

      await act(async () => fireEvent.click(button("Load their changes")));
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.getByRole("status").textContent).toBe(
        "Their changes are loaded. Where you both changed a field (Summary), yours is on screen; save to keep it.",
      );
      // What only they changed is theirs; what both changed stays as typed here.
      expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("Harbour film, final");
      const sector = within(screen.getByRole("group", { name: "Sector" })).getByRole("button", { name: "Real Estate" });
      expect(sector.getAttribute("aria-pressed")).toBe("true");
      expect((screen.getByLabelText("Summary") as HTMLTextAreaElement).value).toBe("Mine");
      expect(region()).toBe("false");

      await act(async () => fireEvent.click(button("Save changes")));
      const last = net.seen.filter((r) => r.method === "PATCH").at(-1)!;
      expect(last.headers["if-match"]).toBe('"t2"');
      expect(bodyOf(last)).toEqual({
        summary: "Mine",
        tags: { ...TAGS, facets: { ...TAGS.facets, sectors: ["sports", "retired-value", "real-estate"], regions: [] } },
      });
      expect(held.item.title).toBe("Harbour film, final");
      expect(screen.getByRole("status").textContent).toBe("Saved. Reps pick this up on their next sync.");
    });
    it("a list both changed carries both changes, and a single field both changed is named", async () => {
      const { held, save, route } = server();
      const { net } = open(held, route);
      await screen.findByRole("heading", { name: "Harbour film" });
      const sectors = () => screen.getByRole("group", { name: "Sector" });
      const pressed = (group: HTMLElement, name: string) =>
        within(group).getByRole("button", { name }).getAttribute("aria-pressed");
      // Here: a sector added, another taken off, and a score. There: another sector added, and the same score.
      fireEvent.click(within(sectors()).getByRole("button", { name: "Events Activations" }));
      fireEvent.click(within(sectors()).getByRole("button", { name: "Sports" }));
      fireEvent.change(screen.getByLabelText("Deal closer"), { target: { value: "3" } });
      save("them", {
        tags: {
          facets: { ...TAGS.facets, sectors: ["sports", "retired-value", "real-estate"] },
          signals: { ...TAGS.signals, dealCloser: 5 },
        } as never,
      });
      await act(async () => fireEvent.click(button("Save changes")));
      await act(async () => fireEvent.click(button("Load their changes")));
      expect(screen.getByRole("status").textContent).toBe(
        "Their changes are loaded. Where you both changed a field (Deal closer), yours is on screen; save to keep it.",
      );
      expect(pressed(sectors(), "Real Estate")).toBe("true");
      expect(pressed(sectors(), "Events Activations")).toBe("true");
      expect(pressed(sectors(), "Sports")).toBe("false");
      expect((screen.getByLabelText("Deal closer") as HTMLSelectElement).value).toBe("3");

      await act(async () => fireEvent.click(button("Save changes")));
      expect(bodyOf(net.seen.filter((r) => r.method === "PATCH").at(-1)!).tags.facets.sectors).toEqual([
        "retired-value",
        "real-estate",
        "events-activations",
      ]);
      expect(held.item.tags.facets.sectors).toEqual(["retired-value", "real-estate", "events-activations"]);
      expect(held.item.tags.signals.dealCloser).toBe(3);
    });

    it("says so when no single field was changed on both sides", async () => {
      const { held, save, route } = server();
      open(held, route);
      await screen.findByRole("heading", { name: "Harbour film" });
      fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "Mine" } });
      save("them", { title: "Harbour film, final" });
      await act(async () => fireEvent.click(button("Save changes")));
      await act(async () => fireEvent.click(button("Load their changes")));
      expect(screen.getByRole("status").textContent).toBe(
        "Their changes are loaded together with yours; save to keep both.",
      );
    });
  });

  it("a new version asks for a changelog of 3 characters once trimmed, and sends it trimmed", async () => {
    const current = { item: detail() };
    const { net } = open(current, (req) =>
      req.method === "POST" && req.path === "/api/items/i1/versions" ? json(200, { id: "v3", versionNo: 3 }) : undefined,
    );
    await screen.findByRole("heading", { name: "Harbour film" });
    const open3 = button("Open a new version") as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText("What changed, in one line"), { target: { value: " ab " } });
    expect(open3.getAttribute("aria-disabled")).toBe("true");
    // Characters that show nothing say nothing, however many.
    fireEvent.change(screen.getByLabelText("What changed, in one line"), { target: { value: "\u200b\u200d\u2060\u180e" } });
    expect(open3.getAttribute("aria-disabled")).toBe("true");
    fireEvent.change(screen.getByLabelText("What changed, in one line"), { target: { value: " New grade " } });
    await act(async () => fireEvent.click(open3));
    expect(bodyOf(net.to("/api/items/i1/versions")[0])).toEqual({ changelog: "New grade" });
    expect((screen.getByLabelText("What changed, in one line") as HTMLInputElement).value).toBe("");
  });

  it("keeps the focus on Remove it until the item is read again, then hands it to the title", async () => {
    const current = { item: detail({ status: "published" }) };
    const reread = deferred<void>();
    let removed = false;
    open(current, (req) => {
      if (req.method === "DELETE" && req.path === "/api/items/i1") {
        removed = true;
        current.item = { ...current.item, status: "archived" };
        return json(200, { archived: true });
      }
      if (removed && req.method === "GET" && req.path === "/api/items/i1")
        return reread.promise.then(() => json(200, current.item)) as never;
      return undefined;
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    button("Remove from catalogue").focus();
    fireEvent.click(button("Remove from catalogue"));
    const removeIt = within(screen.getByRole("group", { name: "Remove from the catalogue" })).getByRole("button", { name: "Remove it" });
    removeIt.focus();
    await act(async () => fireEvent.click(removeIt));
    await vi.waitFor(() => expect(removed).toBe(true));
    expect([document.activeElement, screen.queryByRole("button", { name: "Remove from catalogue" })]).toEqual([removeIt, null]);
    await act(async () => reread.resolve());
    await vi.waitFor(() => expect(screen.queryByRole("group", { name: "Remove from the catalogue" })).toBeNull());
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Harbour film" }));
  });

  it("archives after one confirming click, and a failed save keeps the edits", async () => {
    const current = { item: detail({ status: "published" }) };
    let failSave = true;
    const { mocks } = open(current, (req) => {
      if (req.method === "PATCH" && failSave) return json(500, {});
      if (req.method === "DELETE" && req.path === "/api/items/i1") {
        current.item = { ...current.item, status: "archived" };
        return json(200, { archived: true });
      }
      return undefined;
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Harbour" } });
    await act(async () => fireEvent.click(button("Save changes")));
    expect(screen.getByRole("alert").textContent).toBe("Could not save (500)");
    expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("Harbour");
    failSave = false;

    fireEvent.click(button("Remove from catalogue"));
    const banner = screen.getByRole("group", { name: "Remove from the catalogue" });
    expect(banner.textContent).toMatch(/^Remove Harbour from the catalogue\? Reps stop seeing it/);
    await act(async () => fireEvent.click(within(banner).getByRole("button", { name: "Remove it" })));
    expect(screen.queryByRole("group", { name: "Remove from the catalogue" })).toBeNull();
    expect(screen.getByRole("status").textContent).toBe(
      "Removed from the catalogue. Reps stop seeing it on their next sync. Nothing was deleted — the files and the watch history are kept.",
    );
    expect(button("Put back in the catalogue")).toBeTruthy();
    expect(mocks.refreshCatalogue).toHaveBeenCalledTimes(1);
    // Removing saved nothing: the title typed is still on screen, still to be saved.
    expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("Harbour");
    expect(button("Save changes").getAttribute("aria-disabled")).toBe("false");
  });

  it("keeps a summary and a score not saved yet through removing the item, and saves them after", async () => {
    const current = { item: detail({ status: "published" }) };
    const { net } = open(current, (req) => {
      if (req.method === "DELETE" && req.path === "/api/items/i1") {
        current.item = { ...current.item, status: "archived", updatedAt: new Date().toISOString() };
        return json(200, { archived: true });
      }
      return undefined;
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "Ninety seconds on the waterfront" } });
    fireEvent.change(screen.getByLabelText("Deal closer"), { target: { value: "3" } });
    fireEvent.click(button("Remove from catalogue"));
    await act(async () => fireEvent.click(button("Remove it")));
    expect(screen.getByText(/^Removed · v2/)).toBeTruthy();
    expect((screen.getByLabelText("Summary") as HTMLTextAreaElement).value).toBe("Ninety seconds on the waterfront");
    expect((screen.getByLabelText("Deal closer") as HTMLSelectElement).value).toBe("3");
    await act(async () => fireEvent.click(button("Save changes")));
    expect(patches(net)).toEqual([
      { summary: "Ninety seconds on the waterfront", tags: { ...TAGS, signals: { ...TAGS.signals, dealCloser: 3 } } },
    ]);
  });

  it("keeps what was typed while a save ran, still to be saved", async () => {
    const current = { item: detail() };
    const answer = deferred<Response>();
    const { net } = open(current, async (req) => {
      if (req.method !== "PATCH") return undefined;
      const body = bodyOf(req);
      if (patches(net).length === 1) await answer.promise;
      current.item = { ...current.item, ...body };
      return json(200, { id: "i1", status: "draft" });
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "First line" } });
    fireEvent.click(button("Save changes"));
    expect(button("Saving…")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Harbour film, 60s" } });
    fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "First line, and a second" } });
    await act(async () => answer.resolve(json(200, {})));
    await screen.findByText("Saved. Reps pick this up on their next sync.");
    expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("Harbour film, 60s");
    expect((screen.getByLabelText("Summary") as HTMLTextAreaElement).value).toBe("First line, and a second");
    await act(async () => fireEvent.click(button("Save changes")));
    expect(patches(net)).toEqual([
      { summary: "First line" },
      { title: "Harbour film, 60s", summary: "First line, and a second" },
    ]);
    expect(button("Saved").getAttribute("aria-disabled")).toBe("true");
  });

  it("after loading the changes of someone who removed the item, says a save leaves it out of the catalogue", async () => {
    const current = { item: detail({ status: "published" }) };
    let etag = '"a"';
    open(current, (req) => {
      if (req.method === "GET" && req.path === "/api/items/i1") return json(200, current.item, { etag });
      if (req.method === "PATCH") {
        if (req.headers["if-match"] !== etag) return json(412, { error: "Changed since." });
        current.item = { ...current.item, ...bodyOf(req) };
        etag = '"c"';
        return json(200, { id: "i1", status: current.item.status });
      }
      return undefined;
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    // Someone else removes it meanwhile.
    current.item = { ...current.item, status: "archived" };
    etag = '"b"';
    fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "Mine" } });
    await act(async () => fireEvent.click(button("Save changes")));
    await act(async () => fireEvent.click(button("Load their changes")));
    await act(async () => fireEvent.click(button("Save changes")));
    expect(screen.getByText(/^Removed · v2/)).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe(
      "Saved. This item is out of the catalogue, so reps do not see it; put it back and publish it when they should.",
    );
  });
});

describe("the file box", () => {
  it("on a new item says a file needs a version first and cannot be published", async () => {
    const current = { item: detail({ currentVersion: null, playableArtifacts: 0 }) };
    open(current);
    await screen.findByRole("heading", { name: "Harbour film" });
    expect(screen.getByText("KIND FOLLOWS THE FILE")).toBeTruthy();
    expect(screen.getByText("No file yet")).toBeTruthy();
    expect(screen.getByText("Nothing uploaded yet, so this cannot be published.")).toBeTruthy();
    expect(screen.getByText(/A file goes into a version, and this item has none yet/)).toBeTruthy();
    const publish = button("Publish to reps") as HTMLButtonElement;
    expect(publish.getAttribute("aria-disabled")).toBe("true");
    expect(publish.title).toBe("Upload a file first — a published item with nothing to play never reaches a rep");
    expect(screen.getByLabelText("Upload the master file").getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByText(/^Draft · v0 · updated/)).toBeTruthy();
  });

  it("on a published item reps get nothing of says so, with the kind its file gave it and why", async () => {
    const failure =
      "A picture reps can be shown could not be made from plan.heic: ffmpeg exited with status 1. Reps can be shown PNG, JPEG, WebP, AVIF and GIF pictures: save it as one of those and upload that.";
    const current = {
      item: detail({
        status: "published",
        kind: "image",
        currentVersion: { ...VERSION, artifacts: [{ id: "a1" }] } as unknown as StudioItemDetail["currentVersion"],
        playableArtifacts: 0,
        converting: false,
        servedVersionNo: null,
        conversionFailure: failure,
      }),
    };
    open(current);
    await screen.findByRole("heading", { name: "Harbour film" });
    expect(screen.getByText(/^Published, but reps get nothing yet · v2 · updated/)).toBeTruthy();
    expect(screen.queryByText("KIND FOLLOWS THE FILE")).toBeNull();
    expect(screen.getByText("IMAGE")).toBeTruthy();
    expect(screen.getByText(failure)).toBeTruthy();
  });

  // the version's artifacts (as the server lists them, uncommitted ones included), playable → line, warning
  it.each([
    [null, 0, "Nothing uploaded yet, so this cannot be published.", false],
    [[], 0, "v3 has no file yet. Upload the master into it.", false],
    [[{ id: "a1" }], 0, "v3 holds 1 file and none of them playable — that upload never finished or failed. Upload the master again; reps get nothing from this one.", true],
    [[{ id: "a1" }, { id: "a2" }], 0, "v3 holds 2 files and none of them playable — that upload never finished or failed. Upload the master again; reps get nothing from this one.", true],
    [[{ id: "a1" }, { id: "a2" }], 2, "v3 · 2 files a rep can play · New grade", false],
  ])("a version holding %j with %i playable reads as it is", (artifacts, playable, text, warn) => {
    const version = artifacts ? ({ ...VERSION, versionNo: 3, changelog: "New grade", artifacts } as never) : null;
    expect(fileLine(version, playable)).toEqual({ text, warn });
  });

  it("says which version reps get while the current one cannot play, and why it cannot", () => {
    const version = { ...VERSION, versionNo: 3, artifacts: [{ id: "a1" }] } as never;
    const failure =
      "The version reps play could not be made from walk.mov: ffmpeg exited with status 1. Upload the master again, whole: an H.264 MP4 or a QuickTime file converts surely.";
    expect(fileLine(version, 0, false, failure, 2)).toEqual({ text: `Reps get v2 until v3 can play. ${failure}`, warn: true });
    expect(fileLine(version, 0, true, null, 2)).toEqual({
      text: "Reps get v2 until v3 can play. v3 · the server is still making a file a rep can play from the master.",
      warn: false,
    });
    // Nothing earlier to fall back on: the failure alone.
    expect(fileLine(version, 0, false, failure, null)).toEqual({ text: failure, warn: true });
    // A new master in the version reps get: they keep the file of the one it replaced.
    const kept = "Reps keep the file they have, from first.mp4, until the new master gives them one that plays. ";
    expect(fileLine(version, 0, false, failure, 3, "first.mp4")).toEqual({ text: `${kept}${failure}`, warn: true });
    expect(fileLine(version, 0, true, null, 3, "first.mp4")).toEqual({
      text: `${kept}v3 · the server is still making a file a rep can play from the master.`,
      warn: false,
    });
  });

  it.each([
    ["published", 3, 3, "Live for reps"],
    ["published", 2, 3, "Live for reps on v2"],
    ["published", null, 3, "Published, but reps get nothing yet"],
    ["published", undefined, 3, "Live for reps"],
    ["draft", null, 3, "Draft"],
  ] as const)("the head of a %s item reps get v%s of, at v%s, reads %s", (status, served, current, words) => {
    expect(statusWords(status, served, current)).toBe(words);
  });

  it("a master still being made into something a rep can play is no failure yet", () => {
    const version = { ...VERSION, versionNo: 3, artifacts: [{ id: "a1" }] } as never;
    expect(fileLine(version, 0, true)).toEqual({
      text: "v3 · the server is still making a file a rep can play from the master.",
      warn: false,
    });
    // Once it is made, the count speaks.
    expect(fileLine(version, 1, true).text).toBe("v3 · 1 file a rep can play · Shorter cut");
  });

  it("a version just opened asks for its file, in the normal colour", async () => {
    const current = { item: detail() };
    open(current, (req) => {
      if (req.method === "POST" && req.path === "/api/items/i1/versions") {
        current.item = detail({ currentVersion: { ...VERSION, id: "v3", versionNo: 3, artifacts: [] } as never, playableArtifacts: 0 });
        return json(200, { id: "v3", versionNo: 3 });
      }
      return undefined;
    });
    await screen.findByRole("heading", { name: "Harbour film" });
    fireEvent.change(screen.getByLabelText("What changed, in one line"), { target: { value: "New grade" } });
    await act(async () => fireEvent.click(button("Open a new version")));
    const line = screen.getByText("v3 has no file yet. Upload the master into it.");
    expect(line.className).not.toMatch(/warn/);
    expect(screen.getByLabelText("Upload the master file").getAttribute("aria-disabled")).toBe("false");
  });

  it.each([
    [
      "a 12-page PDF into a deck",
      new File(["%PDF"], "Pitch.pdf", { type: "application/pdf" }),
      "deck",
      { durationMs: null, width: null, height: null, pageCount: 12 },
      "Uploaded as a deck (12 pages). Nothing needs converting: this file is already what a rep reads, so it is in the library now.",
    ],
    [
      "a still, reclassified as an image",
      new File(["png"], "menu.png", { type: "image/png" }),
      "image",
      { durationMs: null, width: 1600, height: 900, pageCount: null },
      "Uploaded as an image (1600×900). The server is making its thumbnail — it appears in the library when that is done.",
    ],
    [
      "a file nothing could be measured of",
      new File(["k"], "Pitch.key", { type: "" }),
      "deck",
      { durationMs: null, width: null, height: null, pageCount: null },
      "Uploaded as a deck. The server is turning it into a PDF — it appears in the library when that is done.",
    ],
  ])("uploads %s and names the kind the server gave it", async (_, file, kindAfter, measurements, notice) => {
    const current = { item: detail({ playableArtifacts: 0, currentVersion: { ...VERSION, artifacts: [] } as never }) };
    const running = deferred<{ artifactId: string; measurements: Measurements }>();
    let report: (p: UploadProgress) => void = () => {};
    pipeline.upload.mockImplementation((_api, args) => {
      report = args.onProgress!;
      return running.promise;
    });
    const { mocks } = open(current);
    await screen.findByRole("heading", { name: "Harbour film" });
    const chooser = screen.getByLabelText("Upload the master file") as HTMLInputElement;
    fireEvent.change(chooser, { target: { files: [file] } });
    expect(pipeline.upload.mock.calls[0][1]).toMatchObject({ itemId: "i1", versionId: "v2", file });
    expect(screen.getByRole("progressbar", { name: "Upload progress" }).getAttribute("aria-valuenow")).toBe("0");
    await act(async () => report({ phase: "sending", percent: 40, loaded: 40, total: 100 }));
    expect(screen.getByText(/^Uploading 40%/)).toBeTruthy();
    expect(chooser.getAttribute("aria-disabled")).toBe("true");
    expect(button("Publish to reps").getAttribute("aria-disabled")).toBe("true");

    current.item = { ...current.item, kind: kindAfter as StudioItemDetail["kind"], playableArtifacts: 1 };
    await act(async () => running.resolve({ artifactId: "a9", measurements }));
    expect(screen.getByRole("status").textContent).toBe(notice);
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(chooser.getAttribute("aria-disabled")).toBe("false");
    expect(chooser.value).toBe("");
    expect(mocks.refreshCatalogue).toHaveBeenCalledTimes(1);
  });

  it("shows an upload's failure in the notice line", async () => {
    open({ item: detail() });
    pipeline.upload.mockRejectedValue(new Error("The upload could not reach storage: the connection was lost"));
    await screen.findByRole("heading", { name: "Harbour film" });
    await act(async () =>
      fireEvent.change(screen.getByLabelText("Upload the master file"), {
        target: { files: [new File(["x"], "clip.mp4", { type: "video/mp4" })] },
      }),
    );
    expect(screen.getByRole("status").textContent).toBe("The upload could not reach storage: the connection was lost");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  describe("while the server converts the master", () => {
    // Only the editor's re-reads run on the test's clock; the fake server answers at once.
    beforeEach(() => {
      vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    });
    afterEach(() => {
      vi.useRealTimers();
    });
    const reads = (net: ReturnType<typeof fakeFetch>) =>
      net.to("/api/items/i1").filter((r) => r.method === "GET").length;
    const tick = () => act(async () => void (await vi.advanceTimersByTimeAsync(CONVERSION_RECHECK_MS)));
    const oneFile = { ...VERSION, artifacts: [{ id: "a1" }] } as never;

    it("reads the item again until nothing is pending, keeping the edits, then stops", async () => {
      // The master counted while it is converted; then the converter fails it.
      const current = { item: detail({ currentVersion: oneFile, playableArtifacts: 1, converting: true }) };
      const { net } = open(current);
      await screen.findByRole("heading", { name: "Harbour film" });
      expect(screen.getByText("v2 · 1 file a rep can play · Shorter cut")).toBeTruthy();
      fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Harbour film, 60s" } });

      await tick();
      await vi.waitFor(() => expect(reads(net)).toBe(2));
      current.item = detail({ currentVersion: oneFile, playableArtifacts: 0, converting: false });
      await tick();
      await vi.waitFor(() => expect(screen.getByText(/^v2 holds 1 file and none of them playable/)).toBeTruthy());
      expect(reads(net)).toBe(3);
      expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("Harbour film, 60s");
      expect(button("Save changes")).toHaveProperty("disabled", false);

      await tick();
      await tick();
      expect(reads(net)).toBe(3);
    });

    it("follows a deck's PDF being made, and a failed re-read says nothing and tries again", async () => {
      const current = { item: detail({ kind: "deck", currentVersion: oneFile, playableArtifacts: 0, converting: true }) };
      let down = false;
      const { net } = open(current, (req) => (down && req.method === "GET" ? json(503, {}) : undefined));
      await screen.findByRole("heading", { name: "Harbour film" });
      expect(screen.getByText("v2 · the server is still making a file a rep can play from the master.")).toBeTruthy();
      down = true;
      await tick();
      await vi.waitFor(() => expect(reads(net)).toBe(2));
      expect(screen.queryByRole("alert")).toBeNull();
      down = false;
      current.item = detail({ kind: "deck", currentVersion: oneFile, playableArtifacts: 1, converting: false });
      await tick();
      await vi.waitFor(() => expect(screen.getByText("v2 · 1 file a rep can play · Shorter cut")).toBeTruthy());
    });

    it("a re-read takes what was not edited here, and holds the saves back, naming it, when a field edited here changed there", async () => {
      // The server signs the cover's address afresh on every read, and its tag changes with every write.
      let reads = 0;
      const held = { item: detail({ currentVersion: oneFile, playableArtifacts: 1, converting: true }), etag: '"t1"' };
      const cover = () => `http://127.0.0.1:1/media/thumb1?exp=${reads}&kid=k&sig=s${reads}`;
      const { net } = open(held, (req) => {
        if (req.method === "GET" && req.path === "/api/items/i1") {
          reads += 1;
          return json(200, { ...held.item, coverUrl: cover() }, { etag: held.etag });
        }
        if (req.method !== "PATCH") return undefined;
        if (req.headers["if-match"] !== held.etag) return json(412, { error: "Someone else changed this item." });
        held.item = { ...held.item, ...bodyOf(req) };
        return json(200, { id: "i1", status: "draft" });
      });
      await screen.findByRole("heading", { name: "Harbour film" });
      const shownCover = () => document.querySelector(".filebox__cover img")?.getAttribute("src");
      const firstCover = shownCover();
      expect(firstCover).toMatch(/thumb1/);
      fireEvent.change(screen.getByLabelText("Summary"), { target: { value: "Mine" } });
      held.item = { ...held.item, title: "Harbour film, final", summary: "Theirs" };
      held.etag = '"t2"';

      await tick();
      await vi.waitFor(() => expect(reads).toBe(2));
      const banner = await screen.findByRole("alert");
      expect(banner.querySelector("p")?.textContent).toBe(
        "Someone else changed Summary since you opened this item, and so did you. Nothing is saved until you load their changes; your edits stay here.",
      );
      expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("Harbour film, final");
      expect((screen.getByLabelText("Summary") as HTMLTextAreaElement).value).toBe("Mine");
      await tick();
      await vi.waitFor(() => expect(reads).toBe(3));
      expect(shownCover()).toBe(firstCover);

      await act(async () => fireEvent.click(button("Save changes")));
      await act(async () => fireEvent.click(button("Publish to reps")));
      expect(net.seen.filter((r) => r.method === "PATCH")).toHaveLength(0);
      expect(held.item.summary).toBe("Theirs");

      await act(async () => fireEvent.click(button("Load their changes")));
      expect(screen.getByRole("status").textContent).toBe(
        "Their changes are loaded. Where you both changed a field (Summary), yours is on screen; save to keep it.",
      );
      await act(async () => fireEvent.click(button("Save changes")));
      const [sent] = net.seen.filter((r) => r.method === "PATCH");
      expect([bodyOf(sent), sent.headers["if-match"]]).toEqual([{ summary: "Mine" }, '"t2"']);
      expect([held.item.title, held.item.summary]).toEqual(["Harbour film, final", "Mine"]);
    });

    it("says in the upload's notice when the server could not make what it said it was making", async () => {
      const current = { item: detail({ currentVersion: oneFile, playableArtifacts: 0, converting: false }) };
      pipeline.upload.mockResolvedValue({ artifactId: "a9", measurements: { durationMs: 12_000, width: null, height: null, pageCount: null } });
      open(current);
      await screen.findByRole("heading", { name: "Harbour film" });
      current.item = detail({ currentVersion: oneFile, playableArtifacts: 0, converting: true });
      await act(async () =>
        fireEvent.change(screen.getByLabelText("Upload the master file"), {
          target: { files: [new File(["x"], "clip.mp4", { type: "video/mp4" })] },
        }),
      );
      expect(screen.getByRole("status").textContent).toMatch(/^Uploaded as a video \(0:12\)\. The server is encoding/);
      const failure = "The server could not make the version reps stream: the master's video could not be read.";
      current.item = detail({ currentVersion: oneFile, playableArtifacts: 0, converting: false, conversionFailure: failure });
      await tick();
      await vi.waitFor(() => expect(screen.getByRole("status").textContent).toBe(failure));
      expect(screen.getByRole("status").className).toMatch(/error/);
    });

    it("stops when the editor closes", async () => {
      const current = { item: detail({ currentVersion: oneFile, playableArtifacts: 1, converting: true }) };
      const { net } = open(current);
      await screen.findByRole("heading", { name: "Harbour film" });
      await tick();
      await vi.waitFor(() => expect(reads(net)).toBe(2));
      cleanup();
      await tick();
      await tick();
      expect(reads(net)).toBe(2);
    });
  });

  it("keeps the way back when the item cannot be read", async () => {
    const { onClose } = open({ item: detail() }, () => json(404, { error: "That item is not in the catalogue any more." }));
    expect((await screen.findByRole("alert")).textContent).toBe("That item is not in the catalogue any more.");
    expect(document.activeElement).toBe(button("Back to the catalogue"));
    fireEvent.click(button("Back to the catalogue"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
