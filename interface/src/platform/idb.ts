// Small promise wrappers over IndexedDB. Every operation opens the database,
// runs one transaction on one store, waits for it to complete and closes the
// database again, so overlapping callers never share a transaction.

export interface IdbDatabase {
  name: string;
  version: number;
  stores: readonly string[];
}

function failure(error: DOMException | Error | null | undefined, fallback: string): Error {
  return error ?? new Error(fallback);
}

function openDatabase(db: IdbDatabase): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      if (typeof indexedDB === "undefined") throw new Error("IndexedDB unavailable");
      request = indexedDB.open(db.name, db.version);
    } catch (e) {
      reject(e instanceof Error ? e : new Error("IndexedDB unavailable"));
      return;
    }
    request.onupgradeneeded = () => {
      const database = request.result;
      for (const store of db.stores) {
        if (!database.objectStoreNames.contains(store)) database.createObjectStore(store);
      }
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(failure(request.error, "IndexedDB unavailable"));
  });
}

/**
 * Runs `work` inside one transaction and answers what it produced once the
 * transaction has completed; an aborted transaction fails with `fallback`
 * unless the browser names an error.
 */
async function transact<T>(
  db: IdbDatabase,
  store: string,
  mode: IDBTransactionMode,
  fallback: string,
  work: (objects: IDBObjectStore) => IDBRequest,
  pick: (request: IDBRequest) => T,
): Promise<T> {
  const database = await openDatabase(db);
  try {
    return await new Promise<T>((resolve, reject) => {
      let request: IDBRequest;
      let tx: IDBTransaction;
      try {
        tx = database.transaction(store, mode);
        request = work(tx.objectStore(store));
      } catch (e) {
        reject(e instanceof Error ? e : new Error(fallback));
        return;
      }
      request.onerror = () => reject(failure(request.error, fallback));
      tx.oncomplete = () => resolve(pick(request));
      tx.onerror = () => reject(failure(tx.error ?? request.error, fallback));
      tx.onabort = () => reject(failure(tx.error, fallback));
    });
  } finally {
    database.close();
  }
}

export function idbPut(db: IdbDatabase, store: string, key: string, value: unknown): Promise<void> {
  return transact(db, store, "readwrite", "IndexedDB write failed", (s) => s.put(value, key), () => undefined);
}

export function idbGet<T>(db: IdbDatabase, store: string, key: string): Promise<T | null> {
  return transact(
    db,
    store,
    "readonly",
    "IndexedDB read failed",
    (s) => s.get(key),
    (r) => (r.result === undefined ? null : (r.result as T)),
  );
}

export function idbKeys(db: IdbDatabase, store: string): Promise<string[]> {
  return transact(
    db,
    store,
    "readonly",
    "IndexedDB keys failed",
    (s) => s.getAllKeys(),
    (r) => (r.result as IDBValidKey[]).map((k) => String(k)),
  );
}

export function idbDelete(db: IdbDatabase, store: string, key: string): Promise<void> {
  return transact(db, store, "readwrite", "IndexedDB delete failed", (s) => s.delete(key), () => undefined);
}

/**
 * Answers the value under `key`, first storing `make()`'s value there when the
 * key is empty. The read and the write share one read-write transaction, so
 * two pages racing here both end up with the value that was stored first.
 */
export async function idbGetOrPut<T>(
  db: IdbDatabase,
  store: string,
  key: string,
  make: () => Promise<T>,
): Promise<T> {
  const candidate = await make();
  const database = await openDatabase(db);
  try {
    return await new Promise<T>((resolve, reject) => {
      let tx: IDBTransaction;
      let result: T = candidate;
      try {
        tx = database.transaction(store, "readwrite");
        const objects = tx.objectStore(store);
        const get = objects.get(key);
        get.onsuccess = () => {
          if (get.result === undefined) objects.put(candidate, key);
          else result = get.result as T;
        };
      } catch (e) {
        reject(e instanceof Error ? e : new Error("IndexedDB write failed"));
        return;
      }
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => reject(failure(tx.error, "IndexedDB write failed"));
      tx.onabort = () => reject(failure(tx.error, "IndexedDB write failed"));
    });
  } finally {
    database.close();
  }
}
