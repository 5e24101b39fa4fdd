// Sealing of the browser build's secure values (the session tokens). Local
// storage is readable by anything that reads the profile, so only AES-GCM
// ciphertext goes there; the key is generated once per origin as a
// non-extractable CryptoKey and kept in IndexedDB, from which no script can
// read its bytes.
import { idbGetOrPut, type IdbDatabase } from "./idb";

export const KEY_DB: IdbDatabase = { name: "kelvor-presenter-keys", version: 1, stores: ["keys"] };
const KEY_STORE = "keys";
const KEY_ID = "secure-values";
const FORMAT = "v1";
const IV_BYTES = 12;

function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

export class SecretBox {
  private key: Promise<CryptoKey> | null = null;

  private loadKey(): Promise<CryptoKey> {
    this.key ??= idbGetOrPut(KEY_DB, KEY_STORE, KEY_ID, () =>
      crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]),
    ).catch((e: unknown) => {
      this.key = null;
      throw e;
    });
    return this.key;
  }

  /**
   * Encrypts `value`. The entry's name is bound in as associated data, so a
   * sealed value copied under another name does not open.
   */
  async seal(name: string, value: string): Promise<string> {
    const key = await this.loadKey();
    const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
    const encoder = new TextEncoder();
    const sealed = await crypto.subtle.encrypt(
      { name: "AES-GCM", iv, additionalData: encoder.encode(name) },
      key,
      encoder.encode(value),
    );
    return `${FORMAT}.${toBase64(iv)}.${toBase64(new Uint8Array(sealed))}`;
  }

  /**
   * The value sealed under `name`, or null when it cannot be opened (written
   * in the clear, under another key, or tampered with): the caller then holds
   * nothing under the name, and the rep signs in again.
   */
  async open(name: string, sealed: string): Promise<string | null> {
    const [format, iv, data, ...rest] = sealed.split(".");
    if (format !== FORMAT || iv === undefined || data === undefined || rest.length > 0) return null;
    const key = await this.loadKey();
    try {
      const plain = await crypto.subtle.decrypt(
        { name: "AES-GCM", iv: fromBase64(iv), additionalData: new TextEncoder().encode(name) },
        key,
        fromBase64(data),
      );
      return new TextDecoder().decode(plain);
    } catch {
      return null;
    }
  }
}
