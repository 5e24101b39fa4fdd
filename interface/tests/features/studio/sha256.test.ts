// @vitest-environment node
import { createHash, randomBytes } from "node:crypto";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  HASH_CHUNK_BYTES,
  READ_BYTES,
  READS_AHEAD,
  EXPANDED_BUFFERS,
  EXPANDED_BYTES,
  SCHEDULE_START_MS,
  Sha256,
  WORKER_START_MS,
  answerHashRequest,
  answerScheduleRequest,
  sha256OfBlob,
  type HashReply,
  type Expanded,
  type ExpandedBack,
  type HashRequest,
  type ScheduleWorker,
} from "../../../src/features/studio/sha256";

const ascii = (s: string) => new TextEncoder().encode(s);

describe("Sha256", () => {
  // FIPS 180-4 examples and the standard long message.
  it.each([
    ["the empty message", ascii(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", ascii("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    [
      "the 448-bit message",
      ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
    ],
    ["one million a", ascii("a".repeat(1_000_000)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"],
  ])("gives the standard's digest of %s however it is sliced", (_name, bytes, digest) => {
    for (const slice of [1, 3, 63, 64, 65, 1000, bytes.length || 1]) {
      // Slicing per byte over a million bytes says nothing more than 63 does; keep it short.
      if (slice === 1 && bytes.length > 10_000) continue;
      const h = new Sha256();
      for (let at = 0; at < bytes.length; at += slice) h.update(bytes.subarray(at, at + slice));
      expect(h.digestHex(), `slices of ${slice}`).toBe(digest);
    }
  });

  // The compression is written out by hand for speed; Node's own SHA-256 is the judge.
  const node = (bytes: Uint8Array) => createHash("sha256").update(bytes).digest("hex");

  it("agrees with Node's SHA-256 for every length around the padding's edges, in one piece and split", () => {
    const bytes = randomBytes(300);
    for (let length = 0; length <= 260; length += 1) {
      const message = bytes.subarray(0, length);
      expect(new Sha256().update(message).digestHex(), `${length} bytes`).toBe(node(message));
      // Split where a partial block is left and then completed: 55/56 and 63/64 are where the
      // end-of-message block does or does not fit the length.
      for (const cut of [1, 55, 56, 63, 64, 65]) {
        if (cut >= length) continue;
        const h = new Sha256().update(message.subarray(0, cut)).update(message.subarray(cut));
        expect(h.digestHex(), `${length} bytes cut at ${cut}`).toBe(node(message));
      }
    }
  });

  it("agrees with Node's SHA-256 on random lengths fed in random pieces from odd offsets", () => {
    const pool = randomBytes(1 << 20);
    // Lengths are drawn near block multiples as often as anywhere else.
    const pick = (max: number) => Math.floor(Math.random() * max);
    for (let run = 0; run < 200; run += 1) {
      const length = run % 2 ? pick(pool.length - 7) : 64 * pick(pool.length / 64 - 1) + [0, 55, 56, 63][run % 4]!;
      // A view that starts off a 4-byte boundary, as a slice after a partial block does.
      const message = pool.subarray(run % 7, run % 7 + length);
      const h = new Sha256();
      for (let at = 0; at < length; ) {
        const piece = run % 3 === 0 ? 1 + pick(130) : 1 + pick(200_000);
        h.update(message.subarray(at, at + piece));
        at += piece;
      }
      expect(h.digestHex(), `${length} bytes from offset ${run % 7}`).toBe(node(message));
    }
  });

  it("is taken once: neither a second digest nor more bytes after it", () => {
    const h = new Sha256().update(ascii("abc"));
    h.digestHex();
    expect(() => h.digestHex()).toThrow();
    expect(() => h.update(ascii("d"))).toThrow();
  });

  it("takes bytes that lie in a shared buffer without touching the rest of it", () => {
    const buffer = randomBytes(4096);
    const copy = Uint8Array.from(buffer);
    new Sha256().update(buffer.subarray(3, 3000)).digestHex();
    expect(Uint8Array.from(buffer)).toEqual(copy);
  });
});

describe("sha256OfBlob", () => {
  it("matches Node's digest of a random 20 MiB blob at odd slice sizes, reporting after each slice", async () => {
    const bytes = randomBytes(20 * 1024 * 1024 + 17);
    const expected = createHash("sha256").update(bytes).digest("hex");
    const blob = new Blob([bytes]);
    for (const chunkBytes of [HASH_CHUNK_BYTES, 1_000_003, 64 * 1024 + 1, 4_194_241]) {
      const reports: number[] = [];
      const digest = await sha256OfBlob(blob, { chunkBytes, onProgress: (n) => reports.push(n) });
      expect(digest, `slices of ${chunkBytes}`).toBe(expected);
      expect(reports[0]).toBe(0);
      expect(reports.at(-1)).toBe(bytes.length);
      expect(reports).toHaveLength(1 + Math.ceil(bytes.length / chunkBytes));
    }
  });

  it("hashes an empty blob with one report of nothing hashed", async () => {
    const reports: number[] = [];
    expect(await sha256OfBlob(new Blob([]), { onProgress: (n) => reports.push(n) })).toBe(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    );
    expect(reports).toEqual([0]);
  });

  it("keeps a few reads under way while it hashes, never across a slice's end, and frees each once hashed", async () => {
    const bytes = randomBytes(6 * READ_BYTES + 5);
    const events: string[] = [];
    const handed: { transfer: ReturnType<typeof vi.fn> }[] = [];
    const update = Sha256.prototype.update;
    const spy = vi.spyOn(Sha256.prototype, "update").mockImplementation(function (this: Sha256, part: Uint8Array) {
      events.push(`hash ${part.byteOffset + part.length}`);
      return update.call(this, part);
    });
    let inFlight = 0;
    let most = 0;
    // A blob whose reads answer only on a later turn, so reads kept under way would show.
    const blob = new Blob([bytes]);
    const slice = blob.slice.bind(blob);
    blob.slice = (start?: number, end?: number) => {
      events.push(`read ${start}-${end}`);
      const part = slice(start, end);
      part.arrayBuffer = async () => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        await new Promise((done) => setTimeout(done, 1));
        inFlight -= 1;
        // The engine's transfer, which detaches the buffer (its views then read as empty);
        // watched here (this Node may lack it).
        const buffer = Object.assign(new Uint8Array(bytes.subarray(start, end)).buffer, {
          transfer: vi.fn(function (this: ArrayBuffer) {
            structuredClone(this, { transfer: [this] });
            return new ArrayBuffer(0);
          }),
        });
        handed.push(buffer);
        return buffer;
      };
      return part;
    };
    const reports: number[] = [];
    const chunkBytes = 2 * READ_BYTES + 3;
    try {
      expect(await sha256OfBlob(blob, { chunkBytes, onProgress: (n) => reports.push(n) })).toBe(
        createHash("sha256").update(bytes).digest("hex"),
      );
    } finally {
      spy.mockRestore();
    }
    const M = READ_BYTES;
    const reads = events.filter((e) => e.startsWith("read"));
    expect(reads).toEqual([
      `read 0-${M}`,
      `read ${M}-${2 * M}`,
      `read ${2 * M}-${2 * M + 3}`,
      `read ${2 * M + 3}-${3 * M + 3}`,
      `read ${3 * M + 3}-${4 * M + 3}`,
      `read ${4 * M + 3}-${4 * M + 6}`,
      `read ${4 * M + 6}-${5 * M + 6}`,
      `read ${5 * M + 6}-${6 * M + 5}`,
    ]);
    // The first READS_AHEAD reads are asked for before anything is hashed.
    expect(events.slice(0, READS_AHEAD)).toEqual(reads.slice(0, READS_AHEAD));
    expect(most).toBeLessThanOrEqual(READS_AHEAD);
    expect(most).toBeGreaterThan(1);
    expect(reports).toEqual([0, chunkBytes, 2 * chunkBytes, bytes.length]);
    // Each read's buffer is moved into an empty one (its memory given back) once hashed.
    expect(handed).toHaveLength(reads.length);
    for (const b of handed) expect(b.transfer).toHaveBeenCalledExactlyOnceWith(0);
  });

  it("fails instead of reading for ever when the file answers fewer bytes than asked", async () => {
    const blob = new Blob([new Uint8Array(100)]);
    blob.slice = () => new Blob([new Uint8Array(0)]);
    await expect(sha256OfBlob(blob)).rejects.toThrow("The file changed on disk while it was being read");
  });
});

/** A module worker that runs the hash worker's own handler on this thread, or fails as told. */
class FakeWorker {
  static made: FakeWorker[] = [];
  static behaviour: "answer" | "never starts" | "refuses the blob" | "stays silent" = "answer";
  onmessage: ((event: MessageEvent<HashReply>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  terminated = false;
  constructor(
    readonly url: URL,
    readonly options: WorkerOptions,
  ) {
    FakeWorker.made.push(this);
  }
  postMessage(request: HashRequest) {
    const reply = (data: HashReply) => {
      if (!this.terminated) this.onmessage?.({ data } as MessageEvent<HashReply>);
    };
    if (FakeWorker.behaviour === "stays silent") return;
    setTimeout(() => {
      if (FakeWorker.behaviour === "never starts") {
        this.onerror?.({ message: "could not load the script", preventDefault: () => undefined } as ErrorEvent);
      } else if (FakeWorker.behaviour === "refuses the blob") reply({ refused: true });
      else void answerHashRequest(request, reply);
    }, 0);
  }
  terminate() {
    this.terminated = true;
  }
}

describe("sha256OfBlob in the web view", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    FakeWorker.made = [];
    FakeWorker.behaviour = "answer";
  });

  const bytes = randomBytes(3 * 1024 * 1024 + 7);
  const expected = createHash("sha256").update(bytes).digest("hex");
  const chunkBytes = 1024 * 1024;
  const allReports = [0, 1, 2, 3].map((n) => n * chunkBytes).concat(bytes.length);

  it.each([
    ["hashes in a module worker of its own", "answer"],
    ["hashes on the page's thread when the worker never starts", "never starts"],
    ["hashes on the page's thread when the worker cannot take the file", "refuses the blob"],
  ] as const)("%s, with every report and the same digest", async (_name, behaviour) => {
    vi.stubGlobal("Worker", FakeWorker);
    FakeWorker.behaviour = behaviour;
    const reports: number[] = [];
    expect(await sha256OfBlob(new Blob([bytes]), { chunkBytes, onProgress: (n) => reports.push(n) })).toBe(expected);
    expect(reports).toEqual(allReports);
    expect(FakeWorker.made).toHaveLength(1);
    expect(FakeWorker.made[0]!.options.type).toBe("module");
    expect(String(FakeWorker.made[0]!.url)).toMatch(/sha256\.worker/);
    expect(FakeWorker.made[0]!.terminated).toBe(true);
  });

  it("hashes on the page's thread when the worker says nothing at all", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      vi.stubGlobal("Worker", FakeWorker);
      FakeWorker.behaviour = "stays silent";
      const digest = sha256OfBlob(new Blob([bytes]), { chunkBytes });
      await vi.advanceTimersByTimeAsync(WORKER_START_MS);
      expect(await digest).toBe(expected);
      expect(FakeWorker.made[0]!.terminated).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("raises the worker's read failure with its own text, and ends the worker", async () => {
    vi.stubGlobal("Worker", FakeWorker);
    const blob = new Blob([bytes]);
    blob.slice = () => {
      const part = new Blob([]);
      part.arrayBuffer = () => Promise.reject(new DOMException("The file could not be read", "NotReadableError"));
      return part;
    };
    const failure = await sha256OfBlob(blob).then(
      () => null,
      (e: Error) => e,
    );
    expect(failure?.message).toBe("The file could not be read");
    expect(failure?.name).toBe("NotReadableError");
    expect(FakeWorker.made[0]!.terminated).toBe(true);
  });
});

/**
 * The schedule worker as the hash worker holds it, running its own handler on this thread
 * over a real MessageChannel, or failing as told.
 */
class FakeScheduleWorker implements ScheduleWorker {
  static made: FakeScheduleWorker[] = [];
  static behaviour: "answer" | "never starts" | "refuses the blob" | "stays silent" = "answer";
  onerror: ((event: ErrorEvent) => void) | null = null;
  terminated = false;
  private readonly channel = new MessageChannel();
  private asked = false;
  constructor() {
    FakeScheduleWorker.made.push(this);
  }
  get onmessage() {
    return this.channel.port1.onmessage as ((event: MessageEvent) => void) | null;
  }
  set onmessage(handler: ((event: MessageEvent) => void) | null) {
    this.channel.port1.onmessage = handler;
  }
  postMessage(message: unknown, transfer: Transferable[]) {
    if (this.asked) return this.channel.port1.postMessage(message, transfer);
    this.asked = true;
    const behaviour = FakeScheduleWorker.behaviour;
    if (behaviour === "stays silent") return;
    setTimeout(() => {
      if (behaviour === "never starts") {
        this.onerror?.({ message: "could not load the script", preventDefault: () => undefined } as ErrorEvent);
      } else if (behaviour === "refuses the blob") this.channel.port2.postMessage({ refused: true } satisfies Expanded);
      else void answerScheduleRequest(message as HashRequest, this.channel.port2);
    }, 0);
  }
  terminate() {
    this.terminated = true;
    this.channel.port1.close();
    this.channel.port2.close();
  }
}

describe("the hash worker with its schedule worker", () => {
  afterEach(() => {
    FakeScheduleWorker.made = [];
    FakeScheduleWorker.behaviour = "answer";
  });

  /** Runs the hash worker's side as the web view does; its replies, once it has posted an outcome. */
  const hashInWorker = (blob: Blob, chunkBytes: number) =>
    new Promise<HashReply[]>((resolve) => {
      const replies: HashReply[] = [];
      void answerHashRequest({ blob, chunkBytes }, (reply) => {
        replies.push(reply);
        if (!("hashed" in reply)) resolve(replies);
      }, () => new FakeScheduleWorker());
    });
  const reportsOf = (replies: HashReply[]) => replies.flatMap((r) => ("hashed" in r ? [r.hashed] : []));

  it("gives Node's digest for files of odd sizes, reporting after each slice, and ends the schedule worker", async () => {
    const R = READ_BYTES;
    const E = EXPANDED_BYTES;
    const pool = randomBytes(3 * R + 200);
    // Sizes around a read's, a buffer of words' and a block's edges, with slices that leave
    // partial blocks between reads.
    for (const [size, slice] of [
      [0, R],
      [1, R],
      [63, 64],
      [64, 1],
      [65, 64],
      [E - 1, R],
      [E + 1, E + 1],
      [R - 1, R],
      [R + 1, 1000],
      [3 * R + 199, 100_003],
      [2 * R + 57, R + 5],
      [R + E + 3, E + 3],
      [3 * R, 7 * 64],
    ] as const) {
      const message = pool.subarray(0, size);
      const replies = await hashInWorker(new Blob([message]), slice);
      const what = `${size} bytes in slices of ${slice}`;
      expect(replies.at(-1), what).toEqual({ digest: createHash("sha256").update(message).digest("hex") });
      const slices = Array.from({ length: Math.ceil(size / slice) }, (_, n) => Math.min((n + 1) * slice, size));
      expect(reportsOf(replies), what).toEqual([0, ...slices]);
      expect(FakeScheduleWorker.made.map((w) => w.terminated), what).toEqual([true]);
      FakeScheduleWorker.made = [];
    }
  });

  it.each([
    ["fails to load", "never starts"],
    ["cannot take the file", "refuses the blob"],
  ] as const)("reads and hashes alone when the schedule worker %s", async (_name, behaviour) => {
    FakeScheduleWorker.behaviour = behaviour;
    const bytes = randomBytes(3 * READ_BYTES + 11);
    const replies = await hashInWorker(new Blob([bytes]), READ_BYTES);
    expect(replies.at(-1)).toEqual({ digest: createHash("sha256").update(bytes).digest("hex") });
    expect(reportsOf(replies)).toEqual([0, READ_BYTES, 2 * READ_BYTES, 3 * READ_BYTES, bytes.length]);
    expect(FakeScheduleWorker.made[0]!.terminated).toBe(true);
  });

  it("reads and hashes alone when the schedule worker says nothing at all", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      FakeScheduleWorker.behaviour = "stays silent";
      const bytes = randomBytes(100_000);
      const replies = hashInWorker(new Blob([bytes]), HASH_CHUNK_BYTES);
      await vi.advanceTimersByTimeAsync(SCHEDULE_START_MS);
      expect((await replies).at(-1)).toEqual({ digest: createHash("sha256").update(bytes).digest("hex") });
      expect(FakeScheduleWorker.made[0]!.terminated).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("passes on the schedule worker's read failure with its own text", async () => {
    const blob = new Blob([randomBytes(1000)]);
    blob.slice = () => {
      const part = new Blob([]);
      part.arrayBuffer = () => Promise.reject(new DOMException("The file could not be read", "NotReadableError"));
      return part;
    };
    const replies = await hashInWorker(blob, HASH_CHUNK_BYTES);
    expect(replies).toEqual([{ hashed: 0 }, { error: "The file could not be read", name: "NotReadableError" }]);
    expect(FakeScheduleWorker.made[0]!.terminated).toBe(true);
  });

  it("expands no further ahead than its few buffers of words, and fills again those given back", async () => {
    const bytes = randomBytes(12 * EXPANDED_BYTES + 9);
    const { port1, port2 } = new MessageChannel();
    // The hash worker's end, holding every buffer of words until told to give one back.
    const held: ArrayBuffer[] = [];
    let received = 0;
    port2.onmessage = (event: MessageEvent<Expanded>) => {
      if ("words" in event.data) {
        held.push(event.data.words);
        received += 1;
      }
    };
    // Waits for the count however slow the machine, then checks that nothing more arrives.
    const settlesAt = async (count: number) => {
      await vi.waitFor(() => expect(received).toBe(count), { timeout: 10_000, interval: 5 });
      await new Promise((done) => setTimeout(done, 30));
      expect(received).toBe(count);
    };
    const expanding = answerScheduleRequest({ blob: new Blob([bytes]), chunkBytes: 4 * EXPANDED_BYTES }, port1);
    await settlesAt(EXPANDED_BUFFERS);
    for (let back = 1; received < 13; back += 1) {
      const buffer = held.shift()!;
      port2.postMessage({ words: buffer } satisfies ExpandedBack, [buffer]);
      await settlesAt(Math.min(EXPANDED_BUFFERS + back, 13));
    }
    await expanding;
    port2.close();
  });
});
