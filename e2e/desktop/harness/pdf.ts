// Test documents made on the spot, so no fixture file is checked in.

interface PdfPage {
  /** Width and height of the media box, in points. */
  size: [number, number];
  /** Degrees the page is turned when shown (a multiple of 90). */
  rotate?: number;
  /** The page's content stream. */
  content: string;
}

/** A PDF of the given pages, with a cross-reference table pdf.js reads without repairing. */
function pdfOf(pages: PdfPage[]): Buffer {
  const objects: string[] = [];
  const pageIds = pages.map((_, i) => 3 + i * 2);
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(" ")}] /Count ${pages.length} >>`;
  pageIds.forEach((id, i) => {
    const { size, rotate, content } = pages[i]!;
    const turn = rotate ? ` /Rotate ${rotate}` : "";
    objects[id] = `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${size[0]} ${size[1]}]${turn} /Contents ${id + 1} 0 R >>`;
    objects[id + 1] = `<< /Length ${content.length} >>\nstream\n${content}\nendstream`;
  });
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  for (let n = 1; n < objects.length; n += 1) {
    offsets[n] = out.length;
    out += `${n} 0 obj\n${objects[n]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let n = 1; n < objects.length; n += 1) out += `${String(offsets[n]).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

/** A PDF of `pages` coloured 16:9 pages, each counting itself in white bars. */
export function numberedPdf(pages: number): Buffer {
  return pdfOf(
    Array.from({ length: pages }, (_, i) => {
      const bars = Array.from({ length: i + 1 }, (_, b) => `${80 + b * 60} 170 36 200 re f`).join(" ");
      return {
        size: [960, 540] as [number, number],
        content: `${(0.15 + i * 0.05).toFixed(2)} 0.35 0.75 rg 0 0 960 540 re f 1 1 1 rg ${bars}`,
      };
    }),
  );
}

/**
 * A portrait deck with pages of other shapes in it, as reps' decks have:
 * page 2 landscape by its media box, page 3 a portrait page turned a quarter
 * (shown landscape), the rest portrait. Every page carries a white 200-point
 * square on colour, so a page drawn out of its own shape shows it as an
 * oblong.
 */
export const MIXED_SHAPES: ReadonlyArray<{ page: number; width: number; height: number }> = [
  { page: 1, width: 612, height: 792 },
  { page: 2, width: 792, height: 612 },
  { page: 3, width: 792, height: 612 },
  { page: 4, width: 612, height: 792 },
];

export function mixedShapesPdf(): Buffer {
  const square = (w: number, h: number, colour: string) =>
    `${colour} rg 0 0 ${w} ${h} re f 1 1 1 rg ${w / 2 - 100} ${h / 2 - 100} 200 200 re f`;
  return pdfOf([
    { size: [612, 792], content: square(612, 792, "0.15 0.35 0.75") },
    { size: [792, 612], content: square(792, 612, "0.75 0.35 0.15") },
    { size: [612, 792], rotate: 90, content: square(612, 792, "0.15 0.6 0.3") },
    { size: [612, 792], content: square(612, 792, "0.5 0.2 0.6") },
  ]);
}
