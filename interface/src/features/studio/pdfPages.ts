// A PDF's page count, read through the PDF engine's range transport from slices of the file.
// The engine is loaded with the first PDF measured, not with the studio.

/** Bytes handed to the engine with the first request. */
const FIRST_SLICE = 65_536;

/** The page count of a PDF file; fails when the engine cannot open it. */
export async function pdfPageCount(file: Blob): Promise<number> {
  const { pdfjs } = await import("../../lib/pdf");
  const readSlice = async (begin: number, end: number) =>
    new Uint8Array(await file.slice(begin, Math.min(end, file.size)).arrayBuffer());

  // A slice that cannot be read ends the loading (its promise fails) instead of leaving it waiting.
  let stop = () => {};
  class FileSlices extends pdfjs.PDFDataRangeTransport {
    override requestDataRange(begin: number, end: number): void {
      readSlice(begin, end).then(
        (chunk) => this.onDataRange(begin, chunk),
        () => stop(),
      );
    }
  }

  const transport = new FileSlices(file.size, await readSlice(0, FIRST_SLICE));
  const task = pdfjs.getDocument({
    range: transport,
    length: file.size,
    isEvalSupported: false,
    disableAutoFetch: true,
    disableStream: true,
  });
  stop = () => void task.destroy();
  try {
    const doc = await task.promise;
    return doc.numPages;
  } finally {
    // Awaited: every document shares the one worker, and a document opened while this one is
    // still being released is refused by the engine (a deck cover drawn right after an upload).
    await task.destroy().catch(() => undefined);
  }
}
