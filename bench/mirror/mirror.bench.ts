// Mirror benchmark: the desktop application's first mirror pass over a
// catalogue of many 2 MiB items (from signing in to the launch gate's "done")
// beside `aria2c -j3` and `sha256sum -c` fetching the same grant URLs, in one
// run; and the bytes the pass wrote to presenter.db beside the size of the
// final state document. Run through bench/mirror/run.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { createCipheriv, createHash } from "node:crypto";
import { mkdir, readdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import { loadavg } from "node:os";
import { join } from "node:path";
import { describe } from "vitest";
import { API_ORIGIN, API_PORT, PATHS, desktopTest, type Desktop } from "../../e2e/desktop/harness/desktop.js";
import { waitFor } from "../../e2e/desktop/harness/processes.js";

const ITEMS = Number(process.env.BENCH_ITEMS ?? 300);
const ITEM_MIB = Number(process.env.BENCH_ITEM_MIB ?? 2);
const RATIO_GOAL = 1.1;
const WRITE_GOAL = 50;

interface Account {
  email: string;
  password: string;
  role: string;
  active: boolean;
  mustChangePassword: boolean;
}

/**
 * Item `n`'s deck: a one-page PDF the server opens and counts (so reps are
 * handed it), made ITEM_MIB long by a stream no page uses. The stream is an
 * AES-CTR keystream keyed by `n`: cheap, the same in every run, nothing along
 * the way can shortcut it and no two items share any of it.
 */
function itemPdf(n: number): Buffer {
  const page = "0.15 0.35 0.75 rg 0 0 960 540 re f";
  const head = (filler: number) =>
    [
      "%PDF-1.4\n",
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n",
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 960 540] /Contents 4 0 R >>\nendobj\n",
      `4 0 obj\n<< /Length ${page.length} >>\nstream\n${page}\nendstream\nendobj\n`,
      `5 0 obj\n<< /Length ${filler} >>\nstream\n`,
    ];
  const tail = "\nendstream\nendobj\n";
  // The table and trailer are at most this long; the filler takes what is left.
  const TRAILER = 256;
  const fixed = head(0).join("").length + 16 + tail.length + TRAILER;
  const filler = ITEM_MIB * 1024 * 1024 - fixed;
  const parts = head(filler);
  const offsets: number[] = [];
  let at = 0;
  for (const [i, part] of parts.entries()) {
    if (i >= 1) offsets.push(at);
    at += Buffer.byteLength(part, "latin1");
  }
  const key = createHash("sha256").update("kelvor mirror benchmark").digest();
  const iv = Buffer.alloc(16);
  iv.writeUInt32BE(n, 0);
  const noise = createCipheriv("aes-256-ctr", key, iv).update(Buffer.alloc(filler));
  const xref = at + filler + Buffer.byteLength(tail, "latin1");
  const table =
    `xref\n0 6\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}` +
    `trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.concat([Buffer.from(parts.join(""), "latin1"), noise, Buffer.from(tail + table, "latin1")]);
}

async function api<T>(token: string | null, method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(`${API_ORIGIN}${path}`, {
    method,
    headers: {
      ...(token ? { authorization: `Bearer ${token}` } : {}),
      ...(body === undefined ? {} : { "content-type": "application/json" }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return (text ? JSON.parse(text) : null) as T;
}

interface ManifestItem {
  itemId: string;
  status: string;
  presentationArtifactId: string;
  artifacts: Array<{ id: string; checksumSha256: string }>;
}

/** The published items of the rep's manifest: what a mirror pass fetches. */
async function manifest(token: string): Promise<ManifestItem[]> {
  const catalogue = await api<{ items: ManifestItem[] }>(token, "GET", "/api/sync/manifest");
  return catalogue.items.filter((i) => i.status === "published");
}

async function signIn(account: Account): Promise<string> {
  const answer = await api<{ accessToken: string }>(null, "POST", "/api/auth/login", {
    email: account.email,
    password: account.password,
    deviceName: "Benchmark",
    platform: "web",
    appVersion: "0.1.15",
  });
  return answer.accessToken;
}

/** Publishes ITEMS deck items, each presenting its own PDF of ITEM_MIB MiB. */
async function publishItems(admin: string): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < ITEMS) {
      const n = next++;
      const bytes = itemPdf(n);
      const { id } = await api<{ id: string }>(admin, "POST", "/api/items", {
        title: `Benchmark item ${String(n + 1).padStart(4, "0")}`,
        kind: "deck",
      });
      const version = await api<{ id: string }>(admin, "POST", `/api/items/${id}/versions`, { changelog: "Benchmark file." });
      const upload = await api<{ artifactId: string; uploadUrl: string }>(admin, "POST", "/api/artifacts/upload", {
        itemId: id,
        versionId: version.id,
        role: "source",
        filename: `item-${n}.pdf`,
        mime: "application/pdf",
        sizeBytes: bytes.length,
        checksumSha256: createHash("sha256").update(bytes).digest("hex"),
      });
      const put = await fetch(upload.uploadUrl, { method: "PUT", body: bytes });
      if (!put.ok) throw new Error(`upload ${n}: ${put.status} ${await put.text()}`);
      await api(admin, "POST", `/api/artifacts/${upload.artifactId}/commit`, {});
      await api(admin, "PATCH", `/api/items/${id}`, { status: "published" });
    }
  };
  await Promise.all(Array.from({ length: 4 }, worker));
}

function startServer(dataDir: string): Promise<ChildProcess> {
  const child = spawn(PATHS.server, ["serve", "--data", dataDir, "--listen", `127.0.0.1:${API_PORT}`], {
    stdio: ["ignore", "pipe", "ignore"],
    // The catalogue stays as published: no conversion changes it during the pass.
    env: { ...process.env, DERIVATIONS: "off" },
  });
  return new Promise((done, fail) => {
    let out = "";
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      if (out.includes("listening on")) done(child);
    });
    child.once("exit", (code) => fail(new Error(`the catalogue server ended (${code})`)));
  });
}

/** Bytes the process has handed to write calls so far. */
async function writtenBy(pid: number): Promise<number> {
  const io = await readFile(`/proc/${pid}/io`, "utf8");
  return Number(/^wchar: (\d+)$/m.exec(io)![1]);
}

/** CPU seconds used so far by `pid` and every process below it (WebKit's web and network processes). */
async function cpuSeconds(pid: number): Promise<Record<string, number>> {
  const stats: Array<{ pid: number; ppid: number; name: string; ticks: number }> = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const text = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => "");
    const close = text.lastIndexOf(")");
    if (close < 0) continue;
    const name = text.slice(text.indexOf("(") + 1, close);
    const fields = text.slice(close + 2).split(" ");
    stats.push({ pid: Number(entry), ppid: Number(fields[1]), name, ticks: Number(fields[11]) + Number(fields[12]) });
  }
  const below = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of stats) {
      if (below.has(p.pid) || !below.has(p.ppid)) continue;
      below.add(p.pid);
      grew = true;
    }
  }
  const out: Record<string, number> = {};
  for (const p of stats) if (below.has(p.pid)) out[p.name] = (out[p.name] ?? 0) + p.ticks / 100; // USER_HZ
  return out;
}

async function filesSize(dir: string): Promise<number> {
  let total = 0;
  for (const name of await readdir(dir)) total += (await stat(join(dir, name))).size;
  return total;
}

const seconds = (ms: number) => (ms / 1000).toFixed(2);

describe("mirror benchmark", () => {
  desktopTest(
    "the application's first mirror pass beside aria2c -j3 and sha256sum -c",
    async (d: Desktop) => {
      const work = join(d.tmp, "bench");
      const data = join(work, "catalogue");
      await mkdir(work, { recursive: true });
      const seeded = spawnSync(PATHS.server, ["seed", "--profile", "ci", "--data", data], { encoding: "utf8" });
      if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
      const { accounts } = JSON.parse(await readFile(join(data, "seed-accounts.json"), "utf8")) as { accounts: Account[] };
      const server = await startServer(data);
      try {
        const admin = accounts.find((a) => a.role === "admin" && a.active)!;
        const rep = accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
        const seededItems = (await manifest(await signIn(rep))).length;
        console.log(`publishing ${ITEMS} items of ${ITEM_MIB} MiB`);
        await publishItems(await signIn(admin));
        // Reps are handed only what the server made or opened: every item published here
        // must be in their manifest, or the pass below would time another catalogue.
        const expected = seededItems + ITEMS;
        const listed = (await manifest(await signIn(rep))).length;
        if (listed !== expected) {
          throw new Error(`the manifest lists ${listed} items, not the ${expected} published (${ITEMS} here, ${seededItems} seeded)`);
        }

        await waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null));
        // The reference first, while the application waits at its sign-in form: the same
        // artifacts through fresh grants, three at a time, then checked. Run after the pass, it
        // would share the machine with the covers the application draws once the pass ends.
        const token = await signIn(rep);
        const published = await manifest(token);
        if (published.length !== expected) {
          throw new Error(`the manifest lists ${published.length} items, not the ${expected} published`);
        }
        const list: string[] = [];
        const sums: string[] = [];
        for (const item of published) {
          const grant = await api<{ url: string }>(token, "GET", `/api/artifacts/${item.presentationArtifactId}/download`);
          const artifact = item.artifacts.find((a) => a.id === item.presentationArtifactId)!;
          list.push(grant.url, `  out=${artifact.id}`);
          sums.push(`${artifact.checksumSha256}  ${artifact.id}`);
        }
        const ref = join(work, "aria2");
        await mkdir(ref, { recursive: true });
        await writeFile(join(work, "urls.txt"), `${list.join("\n")}\n`);
        await writeFile(join(ref, "SHA256SUMS"), `${sums.join("\n")}\n`);
        const refStarted = Date.now();
        const aria = spawnSync(
          "aria2c",
          ["-j3", "-x1", "-i", join(work, "urls.txt"), "-d", ref, "--file-allocation=none", "--allow-overwrite=true",
            "--auto-file-renaming=false", "--console-log-level=error", "--summary-interval=0", "-q"],
          { encoding: "utf8" },
        );
        if (aria.status !== 0) throw new Error(`aria2c failed: ${aria.stderr}`);
        const check = spawnSync("sha256sum", ["-c", "--quiet", "SHA256SUMS"], { cwd: ref, encoding: "utf8" });
        if (check.status !== 0) throw new Error(`sha256sum -c failed: ${check.stdout}${check.stderr}`);
        // The application makes every verified file durable before recording it; so does the reference, once.
        spawnSync("sync");
        const refMs = Date.now() - refStarted;

        // The application: sign in and wait for the gate to open.
        const pid = await d.shell.pid();
        const before = await writtenBy(pid);
        const cpuBefore = await cpuSeconds(pid);
        const started = Date.now();
        await d.main.run(
          (email: string, password: string) => {
            const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
            for (const [id, value] of [
              ["login-email", email],
              ["login-password", password],
            ] as const) {
              const input = document.getElementById(id) as HTMLInputElement;
              setValue.call(input, value);
              input.dispatchEvent(new Event("input", { bubbles: true }));
            }
            (document.getElementById("login-email") as HTMLInputElement).form!.requestSubmit();
          },
          rep.email,
          rep.password,
        );
        await waitFor(
          "the launch gate to open",
          () => d.main.run(() => document.querySelector('[data-screen="library"]') !== null),
          3_600_000,
          50,
        );
        const appMs = Date.now() - started;
        const cpuAfter = await cpuSeconds(pid);
        const cpu = Object.entries(cpuAfter)
          .map(([name, s]) => `${name} ${(s - (cpuBefore[name] ?? 0)).toFixed(2)} s`)
          .join(", ");
        // The pass ends with the catalogue's apply; its writes count too.
        await waitFor(
          "the pass to end",
          () => d.main.run(() => document.querySelector(".mirrorchip .chip")?.textContent === "Everything in the catalogue is here"),
          600_000,
          100,
        );
        const written = (await writtenBy(pid)) - before;
        // Beside the stored files ("….bin") the folder holds the covers of the items that have one.
        const stored = (await readdir(join(d.dataDir, "blobs"))).filter((name) => name.endsWith(".bin"));
        if (stored.length !== expected) {
          throw new Error(`the pass stored ${stored.length} files, not the ${expected} items published`);
        }
        const blobBytes = await filesSize(join(d.dataDir, "blobs"));
        const doc = spawnSync("sqlite3", [join(d.dataDir, "presenter.db"), "SELECT length(CAST(json AS BLOB)) FROM app_state"], {
          encoding: "utf8",
        });
        const documentBytes = Number(doc.stdout.trim());


        const ratio = appMs / refMs;
        const toDb = Math.max(0, written - blobBytes);
        const amplification = toDb / documentBytes;
        console.log(
          [
            `items: ${published.length} published (${ITEMS} decks of ${ITEM_MIB} MiB plus the ${seededItems} of the ci catalogue)`,
            `application, sign-in to the gate's done: ${seconds(appMs)} s`,
            `aria2c -j3 + sha256sum -c + sync, same grant URLs: ${seconds(refMs)} s`,
            `ratio: ${ratio.toFixed(2)} (goal at most ${RATIO_GOAL})`,
            `CPU during the pass: ${cpu}; load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}`,
            `written by the shell during the pass: ${written} bytes, of which stored files ${blobBytes}`,
            `to presenter.db (the rest): ${toDb} bytes; final document ${documentBytes} bytes; ${amplification.toFixed(1)}x (goal at most ${WRITE_GOAL}x)`,
          ].join("\n"),
        );
        await rm(ref, { recursive: true, force: true });
        // The shell goes before the server, so that the port is not left lingering.
        await d.session?.delete().catch(() => undefined);
        d.session = null;
        await d.shell.waitForExit(30_000).catch(() => undefined);
      } finally {
        server.kill("SIGTERM");
      }
    },
    { server: false, timeout: 3_600_000 },
  );
});
