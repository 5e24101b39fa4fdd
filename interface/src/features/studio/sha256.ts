// SHA-256 of a file read one slice at a time, so a multi-gigabyte master never sits in memory.
// The compression itself is @noble/hashes's audited one; it compresses whole blocks straight
// out of the caller's bytes and keeps only a partial block between calls.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";

/** Slice size of the file hash. */
export const HASH_CHUNK_BYTES = 8 * 1024 * 1024;
/** SHA-256 block size. */
export const BLOCK_BYTES = 64;

type Digest = ReturnType<typeof sha256.create>;

/** An incremental SHA-256: feed it slices of any length, take the digest once. */
export class Sha256 {
  private readonly state: Digest = sha256.create();

  update(bytes: Uint8Array): this {
    this.state.update(bytes);
    return this;
  }

  /** The lower-case hex digest; finalises, so it is taken once per instance. */
  digestHex(): string {
    return bytesToHex(this.state.digest());
  }
}

export interface HashOptions {
  chunkBytes?: number;
  /** Bytes hashed so far: 0 first, then after each slice. */
  onProgress?: (hashed: number) => void;
}

/** The lower-case hex SHA-256 of a blob's bytes, one slice in memory at a time. */
export async function sha256OfBlob(blob: Blob, options: HashOptions = {}): Promise<string> {
  const chunk = Math.max(1, Math.floor(options.chunkBytes ?? HASH_CHUNK_BYTES));
  const hash = new Sha256();
  const size = blob.size;
  let hashed = 0;
  options.onProgress?.(0);
  while (hashed < size) {
    const end = Math.min(hashed + chunk, size);
    hash.update(new Uint8Array(await blob.slice(hashed, end).arrayBuffer()));
    hashed = end;
    options.onProgress?.(hashed);
  }
  return hash.digestHex();
}
