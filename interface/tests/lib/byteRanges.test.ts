import { describe, expect, it } from "vitest";
import { ByteRangeReader, RANGES_PER_REQUEST, multipartPieces } from "../../src/lib/byteRanges";

const SIZE = 200_000;
const file = Uint8Array.from({ length: SIZE }, (_, i) => (i * 31 + (i >> 8)) & 0xff);
const encode = (text: string) => new TextEncoder().encode(text);

function join(parts: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/**
 * A file server as the stored-media server answers: one range with its
 * Content-Range, several in one multipart/byteranges answer, the last n
 * bytes for "-n"; or, for a server that ignores ranges, the whole file.
 */
function server(options: { ranges: "several" | "one" | "none"; status?: number }) {
  const asked: string[] = [];
  const fetcher = async (_url: string, init: RequestInit) => {
    const range = new Headers(init.headers).get("Range") ?? "";
    asked.push(range);
    if (options.status) return new Response("no", { status: options.status });
    const specs = range.replace(/^bytes=/, "").split(",");
    if (options.ranges === "none" || (options.ranges === "one" && specs.length > 1))
      return new Response(file.slice(), { status: 200 });
    const spans = specs.map((spec) => {
      const [a, b] = spec.split("-");
      return a === "" ? [SIZE - Number(b), SIZE - 1] : [Number(a), Math.min(Number(b), SIZE - 1)];
    }) as Array<[number, number]>;
    if (spans.length === 1) {
      const [first, last] = spans[0]!;
      return new Response(file.slice(first, last + 1), {
        status: 206,
        headers: { "Content-Range": `bytes ${first}-${last}/${SIZE}` },
      });
    }
    const parts: Uint8Array[] = [];
    spans.forEach(([first, last], i) => {
      parts.push(encode(`${i ? "\r\n" : ""}--b0und\r\nContent-Type: application/pdf\r\n`));
      parts.push(encode(`Content-Range: bytes ${first}-${last}/${SIZE}\r\n\r\n`));
      parts.push(file.slice(first, last + 1));
    });
    parts.push(encode("\r\n--b0und--\r\n"));
    return new Response(join(parts), {
      status: 206,
      headers: { "Content-Type": "multipart/byteranges; boundary=b0und" },
    });
  };
  return { asked, fetcher };
}

const bytesAt = (begin: number, end: number) => Array.from(file.subarray(begin, end));

describe("ByteRangeReader", () => {
  it("sends the reads asked for in one turn as the ranges of one request, in order, and gives each its bytes", async () => {
    const { asked, fetcher } = server({ ranges: "several" });
    const reader = new ByteRangeReader("http://127.0.0.1:9/t/deck.pdf", fetcher);
    const wanted = [5000, 300, 90_000, 1000, 1200].map((begin) => [begin, begin + 100] as const);
    const read = await Promise.all(wanted.map(([begin, end]) => reader.read(begin, end)));

    // 1000-1099 and 1200-1299 stay apart; nothing overlaps.
    expect(asked).toEqual(["bytes=300-399,1000-1099,1200-1299,5000-5099,90000-90099"]);
    read.forEach((bytes, i) => expect(Array.from(bytes)).toEqual(bytesAt(...wanted[i]!)));
  });

  it("joins overlapping and touching reads and splits a long list over several requests", async () => {
    const { asked, fetcher } = server({ ranges: "several" });
    const reader = new ByteRangeReader("http://127.0.0.1:9/t/deck.pdf", fetcher);
    const overlapping = [reader.read(0, 100), reader.read(50, 150), reader.read(150, 160)];
    const spread = Array.from({ length: RANGES_PER_REQUEST + 6 }, (_, i) => 1000 + i * 1000);
    const reads = spread.map((begin) => reader.read(begin, begin + 10));
    expect(Array.from(await overlapping[1]!)).toEqual(bytesAt(50, 150));
    expect(Array.from(await overlapping[2]!)).toEqual(bytesAt(150, 160));
    const read = await Promise.all(reads);
    read.forEach((bytes, i) => expect(Array.from(bytes)).toEqual(bytesAt(spread[i]!, spread[i]! + 10)));

    expect(asked).toHaveLength(2);
    expect(asked[0]!.startsWith("bytes=0-159,1000-1009,")).toBe(true);
    expect(asked.map((a) => a.split(",").length)).toEqual([RANGES_PER_REQUEST, 7]);
  });

  it("reads the file's end first and keeps it: reads inside it ask for nothing", async () => {
    const { asked, fetcher } = server({ ranges: "several" });
    const reader = new ByteRangeReader("http://127.0.0.1:9/t/deck.pdf", fetcher);
    expect(await reader.readEnd(65_536)).toEqual({ size: SIZE });
    expect(Array.from(await reader.read(SIZE - 1000, SIZE))).toEqual(bytesAt(SIZE - 1000, SIZE));
    expect(asked).toEqual(["bytes=-65536"]);
    // One byte short of the kept end is asked for.
    await reader.read(SIZE - 65_537, SIZE - 65_000);
    expect(asked).toHaveLength(2);
  });

  it("takes a whole file sent for its ranges as the file, and asks for nothing more", async () => {
    const { asked, fetcher } = server({ ranges: "one" });
    const reader = new ByteRangeReader("http://127.0.0.1:9/t/deck.pdf", fetcher);
    expect(await reader.readEnd(65_536)).toEqual({ size: SIZE });
    const both = await Promise.all([reader.read(0, 10), reader.read(100_000, 100_010)]);
    expect(both.map((b) => Array.from(b))).toEqual([bytesAt(0, 10), bytesAt(100_000, 100_010)]);
    await reader.read(150_000, 150_100);
    expect(asked).toEqual(["bytes=-65536", "bytes=0-9,100000-100009"]);

    const ignoring = server({ ranges: "none" });
    const whole = await new ByteRangeReader("http://127.0.0.1:9/t/deck.pdf", ignoring.fetcher).readEnd(65_536);
    expect("whole" in whole && whole.whole.length).toBe(SIZE);
  });

  it("fails the reads of a refused request with the reason", async () => {
    const { fetcher } = server({ ranges: "several", status: 404 });
    const reader = new ByteRangeReader("http://127.0.0.1:9/t/deck.pdf", fetcher);
    await expect(reader.readEnd(1024)).rejects.toThrow("HTTP 404");
    await expect(reader.read(0, 10)).rejects.toThrow("HTTP 404");
  });

  it("fails reads still waiting when stopped", async () => {
    const { asked, fetcher } = server({ ranges: "several" });
    const reader = new ByteRangeReader("http://127.0.0.1:9/t/deck.pdf", fetcher);
    const read = reader.read(0, 10);
    reader.abort();
    await expect(read).rejects.toThrow("stopped");
    expect(asked).toEqual([]);
  });
});

describe("multipartPieces", () => {
  it("finds each part by its range, whatever bytes the part holds", () => {
    const inside = encode("\r\n--b0und\r\nContent-Range: bytes 0-1/9\r\n\r\nxx");
    const body = join([
      encode("--b0und\r\ncontent-type: application/pdf\r\ncontent-range: bytes 10-"),
      encode(`${10 + inside.length - 1}/999\r\n\r\n`),
      inside,
      encode("\r\n--b0und\r\nContent-Range: bytes 500-502/999\r\n\r\nabc\r\n--b0und--\r\n"),
    ]);
    const pieces = multipartPieces(body, "b0und");
    expect(pieces.map((p) => p.begin)).toEqual([10, 500]);
    expect(Array.from(pieces[0]!.bytes)).toEqual(Array.from(inside));
    expect(new TextDecoder().decode(pieces[1]!.bytes)).toEqual("abc");
  });

  it("refuses an answer cut short", () => {
    const body = encode("--b0und\r\nContent-Range: bytes 0-99/999\r\n\r\nabc");
    expect(() => multipartPieces(body, "b0und")).toThrow("shorter than its range");
    expect(() => multipartPieces(encode("--b0und\r\nContent-Range: bytes 0-2/9\r\n\r\nabc"), "b0und")).toThrow(
      "ended early",
    );
  });
});
