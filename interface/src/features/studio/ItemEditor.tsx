// Opening an item from the studio. The full editor is still to come; until then this page names
// the item and takes its master file, so an item that reps cannot play can be given one.
import { useCallback, useEffect, useState } from "react";
import { Icon } from "../../components/Icon";
import { messageOf } from "../../lib/failure";
import { usePresenter } from "../../state/PresenterProvider";
import { studioApi, type StudioItemDetail } from "./api";
import { MasterUpload } from "./MasterUpload";

export interface ItemEditorProps {
  itemId: string;
  onClose(): void;
  backLabel?: string;
}

export function ItemEditor({ itemId, onClose, backLabel = "Back to the catalogue" }: ItemEditorProps) {
  const { api } = usePresenter();
  const [item, setItem] = useState<StudioItemDetail | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async (): Promise<StudioItemDetail | null> => {
    try {
      const loaded = await studioApi.item(api, itemId);
      setItem(loaded);
      setError(null);
      return loaded;
    } catch (e) {
      setError(messageOf(e, "Could not load that item"));
      return null;
    }
  }, [api, itemId]);

  useEffect(() => {
    void load();
  }, [load]);

  if (error && !item) {
    return (
      <div className="error-banner" role="alert">
        {error}
      </div>
    );
  }
  if (!item) return <p className="blank-hint">Loading…</p>;
  const version = item.currentVersion;
  return (
    <div className="stack itemeditor" data-item={item.id}>
      <div>
        <button type="button" className="ghost" onClick={onClose}>
          <Icon name="back" size={18} /> {backLabel}
        </button>
      </div>
      <header>
        <h1>{item.title}</h1>
        <p className="hint">The full item editor is coming. Here you can give the item its master file.</p>
      </header>
      {error ? (
        <div className="error-banner" role="alert">
          {error}
        </div>
      ) : null}
      <section className="card">
        <div className="label">The file reps will get</div>
        <p>
          {version
            ? `v${version.versionNo} · ${version.artifacts.length} file${version.artifacts.length === 1 ? "" : "s"}`
            : "Nothing uploaded yet, so this cannot be published."}
        </p>
        <MasterUpload item={item} reload={load} />
      </section>
    </div>
  );
}
