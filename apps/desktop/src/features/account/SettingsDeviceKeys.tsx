// The "本机签名设备" section: the device keys registered for the account.
import { useEffect, useState } from 'react';
import { listMyPubkeys, requestFailureText, type MyPubkey } from './auth-api';

export function SettingsDeviceKeys({ session }: { session: string | null }) {
  const [keys, setKeys] = useState<MyPubkey[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!session) return;
    let live = true;
    listMyPubkeys(session).then(
      (list) => {
        if (!live) return;
        setKeys(list);
        setError(null);
      },
      (err) => {
        if (live) setError(requestFailureText(err));
      },
    );
    return () => {
      live = false;
    };
  }, [session]);

  return (
    <section className="settings__section">
      <h3>本机签名设备</h3>
      <p className="muted small">
        每台设备一份 Ed25519 keypair, 私钥永不离开本机。agent invoke 走<code>confirm-each</code> 信任作用域时用本机 key
        签名批准。
      </p>
      {error !== null && <p className="error">{error}</p>}
      {keys === null && error === null && <p className="muted small">加载中…</p>}
      {keys !== null && keys.length === 0 && (
        <p className="muted small">尚未注册任何设备 key（重新登录会自动注册）。</p>
      )}
      {keys !== null && keys.length > 0 && (
        <ul className="settings__list">
          {keys.map((k) => (
            <li key={k.id}>
              <div className="settings__list-main">
                <span className="settings__device-label">{k.device_label || '（无名设备）'}</span>
                {k.revoked_at != null && <span className="badge badge--bad">已撤销</span>}
                <code className="settings__device-key">{k.pubkey_b64.slice(0, 22)}…</code>
              </div>
              <div className="settings__list-meta muted small">注册于 {new Date(k.created_at).toLocaleString()}</div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
