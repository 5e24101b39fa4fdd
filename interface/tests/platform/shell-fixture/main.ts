// The desktop adapter inside the real shell: this page is built by Vite with
// the interface's platform seam and embedded into a fixture shell whose
// catalogue-server address is the test's loopback server. It downloads what
// the test offers, shows the stored files and reports what happened.
import { createPlatform } from "../../../src/platform";
import type { DownloadProgress, DownloadRequest } from "../../../src/platform";

const BASE = "http://127.0.0.1:27861";

interface Plan {
  image: DownloadRequest;
  video: DownloadRequest;
  held: DownloadRequest;
}

const report = (name: string, value: unknown) =>
  fetch(`${BASE}/report/${name}`, { method: "POST", body: JSON.stringify(value) });

const failure = (e: unknown) => ({ type: typeof e, text: e instanceof Error ? e.message : String(e) });

function imageSize(src: string): Promise<[number, number] | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
    img.onerror = () => resolve(null);
    img.src = src;
    document.body.append(img);
  });
}

function videoPlays(src: string): Promise<string> {
  return new Promise((resolve) => {
    const video = document.createElement("video");
    const timer = setTimeout(() => resolve("no playing event within 20 s"), 20_000);
    video.muted = true;
    video.addEventListener("playing", () => {
      clearTimeout(timer);
      resolve("playing");
    });
    video.addEventListener("error", () => {
      clearTimeout(timer);
      resolve(`error ${video.error?.code ?? "?"}: ${video.error?.message ?? ""}`);
    });
    document.body.append(video);
    video.src = src;
    video.play().catch(() => undefined);
  });
}

async function main(): Promise<void> {
  const out: Record<string, unknown> = {};
  try {
    const plan = (await (await fetch(`${BASE}/value/plan`)).json()) as Plan;
    const platform = createPlatform();
    out.kind = platform.kind;
    await platform.init();

    // Two at once, as the mirror pass runs them: each sees only its own progress.
    const progress: Record<"image" | "video", DownloadProgress[]> = { image: [], video: [] };
    const [image, video] = await Promise.all([
      platform.downloadAndStore(plan.image, (p) => progress.image.push(p)),
      platform.downloadAndStore(plan.video, (p) => progress.video.push(p)),
    ]);
    out.image = image;
    out.video = video;
    out.progress = progress;

    out.imageSize = await imageSize(await platform.resolveUrl(image.blob));
    if (image.thumbnailHandle) {
      const cover = { ...image.blob, handle: image.thumbnailHandle, mime: "image/jpeg" };
      out.coverSize = await imageSize(await platform.resolveUrl(cover));
    }
    out.videoPlays = await videoPlays(await platform.resolveUrl(video.blob));

    // A download whose server never answers, aborted by its caller.
    const abort = new AbortController();
    const held = platform.downloadAndStore(plan.held, () => undefined, abort.signal);
    setTimeout(() => abort.abort(), 500);
    out.cancelled = await held.then(() => "resolved", failure);

    out.listed = (await platform.listBlobs()).map((b) => b.handle).sort();
    out.missing = await platform.resolveUrl({ ...image.blob, handle: "/no/such/file.bin" }).then(
      (url) => imageSize(url),
      failure,
    );
  } catch (e) {
    out.error = failure(e);
  }
  await report("platform", out);
}

void main();
