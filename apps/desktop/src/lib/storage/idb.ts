// A small transaction helper over IndexedDB: an operation is one transaction, finished when
// the transaction completes, failed with the transaction's error otherwise.

export function requestToPromise<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

export function openDatabase(
  factory: IDBFactory,
  name: string,
  version: number,
  upgrade: (db: IDBDatabase, tx: IDBTransaction) => void,
): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let req: IDBOpenDBRequest;
    try {
      req = factory.open(name, version);
    } catch (err) {
      reject(err);
      return;
    }
    req.onupgradeneeded = () => upgrade(req.result, req.transaction!);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new Error(`database ${name} is blocked by another page`));
  });
}

/**
 * Runs `body` inside one transaction over `stores`, created now. The promise settles when the
 * transaction completes (with the body's value) or fails (with the transaction's error).
 */
export function runTx<T>(
  db: IDBDatabase,
  stores: string | string[],
  mode: IDBTransactionMode,
  body: (tx: IDBTransaction) => T | Promise<T>,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let tx: IDBTransaction;
    try {
      tx = db.transaction(stores, mode);
    } catch (err) {
      reject(err);
      return;
    }
    let value: T;
    let bodyError: unknown = null;
    tx.oncomplete = () => (bodyError ? reject(bodyError) : resolve(value));
    tx.onerror = () => reject(tx.error ?? bodyError);
    tx.onabort = () => reject(tx.error ?? bodyError ?? new Error('transaction aborted'));
    const fail = (err: unknown) => {
      bodyError = err;
      try {
        tx.abort();
      } catch {
        // already finished
      }
    };
    try {
      const result = body(tx);
      if (result instanceof Promise) result.then((v) => (value = v), fail);
      else value = result;
    } catch (err) {
      fail(err);
    }
  });
}
