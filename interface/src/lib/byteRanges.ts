// Reads parts of a file at an HTTP address by byte ranges. Parts asked for in
// the same turn of the event loop go out together, as several ranges of one
// request where the server answers them in one multipart answer: the PDF
// library walking a long flat page list asks for every page's object at once,
// and one round trip each, a few at a time, cost more than the reading.

/** A run of the file's bytes from `begin`. */
export interface Piece {
  begin: number;
  bytes: Uint8Array;
}

type Fetcher = (url: string, init: RequestInit) => Promise<Response>;

/** The most ranges asked for in one request (the stored-media server answers up to 256). */
export const RANGES_PER_REQUEST = 64;

interface Wanted {
  begin: number;
  end: number;
  resolve(bytes: Uint8Array): void;
  reject(error: unknown): void;
}

function unreadable(detail: string): Error {
  return new Error(`The file could not be read (${detail})`);
}

/** "bytes a-b/size" → a, b and the size (null for "*"). */
function contentRange(value: string | null): { first: number; last: number; size: number | null } | null {
  const m = /^\s*bytes\s+(\d+)-(\d+)\/(\d+|\*)\s*$/i.exec(value ?? "");
  if (!m) return null;
  const first = Number(m[1]);
  const last = Number(m[2]);
  if (last < first) return null;
  return { first, last, size: m[3] === "*" ? null : Number(m[3]) };
}

const CRLF_CRLF = [13, 10, 13, 10];

function indexOf(haystack: Uint8Array, needle: ArrayLike<number>, from: number): number {
  outer: for (let i = from; i + needle.length <= haystack.length; i += 1) {
    for (let j = 0; j < needle.length; j += 1) if (haystack[i + j] !== needle[j]) continue outer;
    return i;
  }
  return -1;
}

/**
 * The parts of a multipart/byteranges body, each found by its own
 * Content-Range: its length says where the part ends, so the boundary is
 * looked for only between parts.
 */
export function multipartPieces(body: Uint8Array, boundary: string): Piece[] {
  const text = new TextDecoder("latin1");
  const delimiter = new TextEncoder().encode(`--${boundary}`);
  const pieces: Piece[] = [];
  let at = 0;
  for (;;) {
    const start = indexOf(body, delimiter, at);
    if (start < 0) throw unreadable("a multipart answer ended early");
    at = start + delimiter.length;
    if (body[at] === 45 && body[at + 1] === 45) return pieces; // "--": the last boundary
    const headEnd = indexOf(body, CRLF_CRLF, at);
    if (headEnd < 0) throw unreadable("a part without its head");
    const head = text.decode(body.subarray(at, headEnd));
    const range = contentRange(/^content-range:(.*)$/im.exec(head)?.[1] ?? null);
    if (!range) throw unreadable("a part without its range");
    const from = headEnd + CRLF_CRLF.length;
    const length = range.last - range.first + 1;
    if (from + length > body.length) throw unreadable("a part shorter than its range");
    pieces.push({ begin: range.first, bytes: body.subarray(from, from + length) });
    at = from + length;
  }
}

/** The bytes an answer holds, as pieces of the file, and the file's size when it says. */
async function piecesOf(response: Response): Promise<{ pieces: Piece[]; size: number | null; whole: boolean }> {
  if (response.status === 200) {
    const bytes = new Uint8Array(await response.arrayBuffer());
    return { pieces: [{ begin: 0, bytes }], size: bytes.length, whole: true };
  }
  if (response.status !== 206) throw unreadable(`HTTP ${response.status}`);
  const type = response.headers.get("Content-Type") ?? "";
  const boundary = /^\s*multipart\/byteranges\s*;.*\bboundary="?([^";]+)"?/i.exec(type)?.[1];
  const body = new Uint8Array(await response.arrayBuffer());
  if (boundary) return { pieces: multipartPieces(body, boundary), size: null, whole: false };
  const range = contentRange(response.headers.get("Content-Range"));
  if (!range || range.last - range.first + 1 !== body.length) throw unreadable("an answer without its range");
  return { pieces: [{ begin: range.first, bytes: body }], size: range.size, whole: false };
}

function cut(pieces: Piece[], begin: number, end: number): Uint8Array | null {
  const piece = pieces.find((p) => p.begin <= begin && end <= p.begin + p.bytes.length);
  return piece ? piece.bytes.slice(begin - piece.begin, end - piece.begin) : null;
}

export class ByteRangeReader {
  private wanted: Wanted[] = [];
  private scheduled = false;
  /** Pieces read once and kept: the file's end read first, or the whole file when the server sent it whole. */
  private kept: Piece[] = [];
  private readonly stop = new AbortController();

  constructor(
    private readonly url: string,
    private readonly fetcher: Fetcher = (url, init) => fetch(url, init),
  ) {}

  /**
   * Reads the file's last `bytes` (where a PDF keeps its cross-reference
   * table, and often its page list), which are kept and never asked for
   * again; answers the file's size, or the whole file where the server
   * sends it whole.
   */
  async readEnd(bytes: number): Promise<{ size: number } | { whole: Uint8Array }> {
    const response = await this.fetcher(this.url, {
      headers: { Range: `bytes=-${bytes}` },
      signal: this.stop.signal,
    });
    const answer = await piecesOf(response);
    const piece = answer.pieces[0]!;
    if (answer.whole) {
      this.kept = [piece];
      return { whole: piece.bytes };
    }
    if (answer.size === null || piece.begin + piece.bytes.length !== answer.size)
      throw unreadable("an answer without the file's size");
    this.kept = [piece];
    return { size: answer.size };
  }

  /** The bytes from `begin` up to `end` (not included). */
  read(begin: number, end: number): Promise<Uint8Array> {
    const known = cut(this.kept, begin, end);
    if (known) return Promise.resolve(known);
    return new Promise((resolve, reject) => {
      this.wanted.push({ begin, end, resolve, reject });
      if (this.scheduled) return;
      this.scheduled = true;
      // Whatever else is asked for before the next turn goes out with this.
      setTimeout(() => this.flush(), 0);
    });
  }

  /** Ends every read under way; reads still waiting fail. */
  abort(): void {
    this.stop.abort();
    const waiting = this.wanted;
    this.wanted = [];
    for (const w of waiting) w.reject(new DOMException("The read was stopped", "AbortError"));
  }

  private flush(): void {
    this.scheduled = false;
    const waiting = this.wanted;
    this.wanted = [];
    if (waiting.length === 0) return;
    // In order, overlapping and touching spans joined: the server answers
    // ranges in order that do not overlap.
    const spans: Array<{ begin: number; end: number }> = [];
    for (const w of [...waiting].sort((a, b) => a.begin - b.begin)) {
      const last = spans.at(-1);
      if (last && w.begin <= last.end) last.end = Math.max(last.end, w.end);
      else spans.push({ begin: w.begin, end: w.end });
    }
    for (let i = 0; i < spans.length; i += RANGES_PER_REQUEST) {
      const batch = spans.slice(i, i + RANGES_PER_REQUEST);
      const first = batch[0]!.begin;
      const last = batch.at(-1)!.end;
      const mine = waiting.filter((w) => w.begin >= first && w.end <= last);
      void this.request(batch, mine);
    }
  }

  private async request(spans: Array<{ begin: number; end: number }>, waiting: Wanted[]): Promise<void> {
    try {
      const response = await this.fetcher(this.url, {
        headers: { Range: `bytes=${spans.map((s) => `${s.begin}-${s.end - 1}`).join(",")}` },
        signal: this.stop.signal,
      });
      const answer = await piecesOf(response);
      // A server that sends the whole file has sent every part there is.
      if (answer.whole) this.kept = answer.pieces;
      for (const w of waiting) {
        const bytes = cut(answer.pieces, w.begin, w.end);
        if (bytes) w.resolve(bytes);
        else w.reject(unreadable(`bytes ${w.begin}-${w.end - 1} missing from the answer`));
      }
    } catch (error) {
      for (const w of waiting) w.reject(error);
    }
  }
}
