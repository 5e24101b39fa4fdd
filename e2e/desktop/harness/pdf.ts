// Test documents made on the spot, so no fixture file is checked in.

/** A PDF of `pages` coloured 16:9 pages, each counting itself in white bars. */
export function numberedPdf(pages: number): Buffer {
  const objects: string[] = [];
  const pageIds = Array.from({ length: pages }, (_, i) => 3 + i * 2);
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(" ")}] /Count ${pages} >>`;
  pageIds.forEach((id, i) => {
    const bars = Array.from({ length: i + 1 }, (_, b) => `${80 + b * 60} 170 36 200 re f`).join(" ");
    const stream = `${(0.15 + i * 0.05).toFixed(2)} 0.35 0.75 rg 0 0 960 540 re f 1 1 1 rg ${bars}`;
    objects[id] = `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 960 540] /Contents ${id + 1} 0 R >>`;
    objects[id + 1] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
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
