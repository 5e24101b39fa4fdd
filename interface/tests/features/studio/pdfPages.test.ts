// @vitest-environment node
// A PDF's page count read by the real PDF library through slices of the file.
import { describe, expect, it, vi } from "vitest";
import { pdfPageCount } from "../../../src/features/studio/pdfPages";

// The same library, in its build for Node (the page's build needs a browser's globals).
vi.mock("../../../src/lib/pdf", async () => {
  const lib = await import("pdfjs-dist/legacy/build/pdf.mjs");
  lib.GlobalWorkerOptions.workerSrc = "pdfjs-dist/legacy/build/pdf.worker.mjs";
  return { pdfjs: lib };
});

/** A small valid PDF of `pages` blank pages, padded so that it spans many slices. */
export function blankPdf(pages: number, padding = 0): Uint8Array<ArrayBuffer> {
  const objects: string[] = [];
  const kids = Array.from({ length: pages }, (_, i) => `${4 + i} 0 R`).join(" ");
  objects.push("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`);
  objects.push(`<< /Length ${padding} >>\nstream\n${" ".repeat(padding)}\nendstream`);
  for (let i = 0; i < pages; i += 1) objects.push("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 640 360] >>");
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(out);
}

/** A blob that records every slice read from it. */
function watched(bytes: Uint8Array<ArrayBuffer>) {
  const blob = new Blob([bytes]);
  const reads: [number, number][] = [];
  const slice = blob.slice.bind(blob);
  blob.slice = (start?: number, end?: number) => {
    reads.push([start ?? 0, end ?? blob.size]);
    return slice(start, end);
  };
  return { blob, reads };
}

describe("pdfPageCount", () => {
  it("counts the pages of a PDF read in slices, never the whole file at once", async () => {
    const bytes = blankPdf(12, 2 * 1024 * 1024);
    const { blob, reads } = watched(bytes);
    expect(await pdfPageCount(blob)).toBe(12);
    expect(reads.length).toBeGreaterThan(1);
    for (const [start, end] of reads) expect(end - start).toBeLessThan(bytes.length / 4);
  });

  it("fails on a file that is not a PDF", async () => {
    await expect(pdfPageCount(new Blob([new TextEncoder().encode("not a pdf at all ".repeat(100))]))).rejects.toThrow();
  });
});
