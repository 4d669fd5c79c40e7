// The daemon settings section: the configuration put together from the adapter templates, the
// rooms the daemon joins, and, inside the desktop program, saving it and running the daemon.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import {
  CONFIG_PATH_HINT,
  DEFAULT_AGENT_TOKEN,
  DEFAULT_DEVICE_ID,
  DEV_RUN_COMMAND,
  findTemplate,
  listAdapterTemplates,
  type AdapterTemplate,
  type FormValues,
  type TemplateField,
} from '../lib/adapter-templates';
import {
  DRAFT_KEY,
  doctorFailureText,
  doctorOutput,
  draftText,
  duplicateAdapterId,
  effectiveRooms,
  errorText,
  fullConfigText,
  initialFormValues,
  maskedFullText,
  maskedPreview,
  missingRequiredField,
  parseDraft,
  toggleRoom,
  unknownStatus,
  type ConfiguredAdapter,
} from '../lib/adapter-config';
import { readProtected, writeProtected } from '../lib/protected';
import { onRoomsChanged } from '../lib/room-bus';
import { getStorage } from '../lib/storage';
import {
  doctorTandrel,
  getTandrelStatus,
  isDesktopShell,
  restartTandrel,
  saveTandrelConfig,
  startTandrel,
  stopTandrel,
  type TandrelDoctorResult,
  type TandrelStatus,
} from '../lib/tandrel-bridge';
import { useDialog } from '../hooks/use-dialog';

type DesktopAction = 'save' | 'doctor' | 'start' | 'stop' | 'restart';

interface RoomChoice {
  id: string;
  name: string;
}

function offerTextFile(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  // Revoked later: some engines start reading the object only after the click has returned.
  window.setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export function AdapterConfigSection() {
  const dialog = useDialog();
  const templates = listAdapterTemplates();
  const [desktop] = useState(isDesktopShell);
  const [active, setActive] = useState<AdapterTemplate | null>(null);
  const [form, setForm] = useState<FormValues>({});
  const [adapters, setAdapters] = useState<ConfiguredAdapter[]>([]);
  const [deviceId, setDeviceId] = useState(DEFAULT_DEVICE_ID);
  const [authToken, setAuthToken] = useState(DEFAULT_AGENT_TOKEN);
  const [status, setStatus] = useState<TandrelStatus | null>(null);
  const [doctor, setDoctor] = useState<TandrelDoctorResult | null>(null);
  const [busy, setBusy] = useState(false);
  // The state answers a second click only after a render; the ref answers it at once.
  const busyNow = useRef(false);
  const [rooms, setRooms] = useState<RoomChoice[]>([]);
  const [selected, setSelected] = useState<string[] | null>(null);
  const [draftRead, setDraftRead] = useState(false);
  const deviceInput = useId();
  const tokenInput = useId();

  const refreshStatus = useCallback(async () => {
    try {
      setStatus(await getTandrelStatus());
    } catch (err) {
      setStatus(unknownStatus(errorText(err)));
    }
  }, []);

  useEffect(() => {
    let alive = true;
    let unsubscribe = () => {};
    let loads = 0;
    const loadRooms = async () => {
      const load = ++loads;
      try {
        const list = await (await getStorage()).listRooms();
        if (!alive || load !== loads) return;
        setRooms(list.map((r) => ({ id: r.id, name: r.name })));
        setSelected((prev) => prev ?? list.map((r) => r.id));
      } catch (err) {
        console.warn('[adapter-config] could not read the rooms', err);
      }
    };
    void (async () => {
      const draft = parseDraft(await readProtected(DRAFT_KEY).catch(() => null));
      if (!alive) return;
      if (draft.deviceId !== undefined) setDeviceId(draft.deviceId);
      if (draft.authToken !== undefined) setAuthToken(draft.authToken);
      if (draft.adapters !== undefined) setAdapters(draft.adapters);
      if (draft.selectedRoomIds !== undefined) setSelected(draft.selectedRoomIds);
      setDraftRead(true);
      unsubscribe = onRoomsChanged(() => void loadRooms());
      await loadRooms();
    })();
    if (desktop) void refreshStatus();
    return () => {
      alive = false;
      unsubscribe();
    };
  }, [desktop, refreshStatus]);

  useEffect(() => {
    if (!draftRead) return;
    void writeProtected(DRAFT_KEY, draftText({ deviceId, adapters, selectedRoomIds: selected, authToken }));
  }, [draftRead, deviceId, adapters, selected, authToken]);

  const roomIds = useMemo(() => rooms.map((r) => r.id), [rooms]);
  const choices = useMemo(
    () => ({ deviceId, authToken, rooms: effectiveRooms(selected, roomIds) }),
    [deviceId, authToken, selected, roomIds],
  );
  const fullText = useMemo(() => fullConfigText(adapters, choices), [adapters, choices]);
  const shownText = useMemo(() => maskedFullText(adapters, choices), [adapters, choices]);

  /** Runs one daemon operation with every daemon button disabled; a second start is ignored. */
  const whileBusy = async (failureTitle: string, job: () => Promise<void>) => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    try {
      await job();
    } catch (err) {
      void dialog.alert({ title: failureTitle, message: errorText(err) });
      await refreshStatus();
    } finally {
      busyNow.current = false;
      setBusy(false);
    }
  };

  const applyDesktopConfig = (list: ConfiguredAdapter[]) =>
    whileBusy('应用配置失败', async () => {
      await saveTandrelConfig(fullConfigText(list, choices));
      setStatus(await restartTandrel());
      await refreshStatus();
    });

  const runDesktopAction = (action: DesktopAction) => {
    if (busyNow.current) return;
    if ((action === 'save' || action === 'doctor' || action === 'restart') && fullText === '') {
      void dialog.alert({ title: '还没有配置', message: '请先添加至少一个 AI 模型' });
      return;
    }
    void whileBusy('操作失败', async () => {
      if (action === 'save') {
        const path = await saveTandrelConfig(fullText);
        void dialog.alert({ title: '已保存', message: '配置已写入 ' + path });
      } else if (action === 'doctor') {
        await saveTandrelConfig(fullText);
        const result = await doctorTandrel();
        setDoctor(result);
        if (!result.ok) void dialog.alert({ title: '配置校验失败', message: doctorFailureText(result) });
      } else if (action === 'start') {
        setStatus(await startTandrel());
      } else if (action === 'stop') {
        setStatus(await stopTandrel());
      } else {
        await saveTandrelConfig(fullText);
        setStatus(await restartTandrel());
      }
      await refreshStatus();
    });
  };

  const pickTemplate = (template: AdapterTemplate) => {
    setActive(template);
    setForm(initialFormValues(template));
  };

  const closeForm = () => {
    setActive(null);
    setForm({});
  };

  const addToConfig = () => {
    if (!active || busyNow.current) return;
    const missing = missingRequiredField(active, form);
    if (missing) {
      void dialog.alert({ title: '缺必填项', message: `${missing.label} 不能为空` });
      return;
    }
    const entry: ConfiguredAdapter = { templateId: active.id, values: { ...form }, toml: active.toToml(form) };
    const duplicate = duplicateAdapterId(adapters, form);
    if (duplicate !== null) {
      void dialog.alert({ title: 'Adapter ID 重复', message: `已经有一个 id = ${duplicate} 的 AI，请换一个名字` });
      return;
    }
    const next = [...adapters, entry];
    setAdapters(next);
    closeForm();
    if (desktop) void applyDesktopConfig(next);
  };

  const removeAdapter = (index: number) => {
    if (busyNow.current) return;
    const next = adapters.filter((_, i) => i !== index);
    setAdapters(next);
    // With nothing left the file keeps its last content: there is no empty configuration to save.
    if (next.length > 0 && desktop) void applyDesktopConfig(next);
  };

  const copyToClipboard = async () => {
    try {
      await navigator.clipboard.writeText(fullText);
      void dialog.alert({ title: '已复制', message: '完整 toml 已复制到剪贴板' });
    } catch {
      void dialog.alert({ title: '复制失败', message: '请手动选中下方文本框' });
    }
  };

  return (
    <div className="adapter-config">
      <p className="muted small">
        选模板 + 填表单 → 生成 <code>tandrel.toml</code>。
        {desktop ? '桌面版会直接保存配置并管理本机 Tandrel。' : 'Web 版可复制或下载配置文件。'}
      </p>

      {adapters.length > 0 && (
        <div className="adapter-config__added-wrap">
          <div className="adapter-config__added-head">
            <strong>已配置 {adapters.length} 个 AI</strong>
            <span className="muted small">{desktop ? '添加 / 移除后会自动保存并重启 Tandrel' : '可同时保留 Claude Code、Codex、API、Ollama 等多个'}</span>
          </div>
          <ul className="adapter-config__added">
            {adapters.map((a, i) => (
              <li key={i} className="adapter-config__added-item">
                <span>
                  {findTemplate(a.templateId)?.label ?? ''} · {a.values.id !== undefined ? '@' + a.values.id : '(default)'}
                </span>
                <button type="button" className="link-btn link-btn--danger" disabled={busy} onClick={() => removeAdapter(i)}>
                  移除
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}

      {active === null ? (
        <>
          <div className="adapter-config__templates">
            {templates.map((t) => (
              <button key={t.id} type="button" className="adapter-config__template" onClick={() => pickTemplate(t)}>
                <strong>{t.label}</strong>
                <span className="muted small">{t.description}</span>
              </button>
            ))}
          </div>
          <p className="muted small">↑ 点击继续添加 AI；保存后这些 AI 会同时出现在房间右侧成员列表和 @ 菜单里</p>
        </>
      ) : (
        <div className="adapter-config__form">
          <div className="adapter-config__form-head">
            <strong>{active.label}</strong>
            <button type="button" className="link-btn" onClick={closeForm}>
              取消
            </button>
          </div>
          {active.preInstall && active.preInstall.length > 0 && (
            <div className="adapter-config__pre">
              <div className="muted small">前置安装:</div>
              <pre>{active.preInstall.join('\n')}</pre>
            </div>
          )}
          {active.fields.map((field) => (
            <FieldInput key={field.key} field={field} value={form[field.key] ?? ''} onChange={(v) => setForm((f) => ({ ...f, [field.key]: v }))} />
          ))}
          <details className="adapter-config__preview">
            <summary>实时 TOML 预览</summary>
            <pre>{maskedPreview(active, form)}</pre>
          </details>
          <div className="settings__edit-row">
            <button type="button" className="btn btn--primary" disabled={busy} onClick={addToConfig}>
              {desktop ? '添加并应用' : '添加'}
            </button>
            <button type="button" className="btn btn--ghost" onClick={closeForm}>
              取消
            </button>
          </div>
        </div>
      )}

      {adapters.length > 0 && (
        <div className="adapter-config__output">
          <div className="adapter-config__rooms">
            <h4>这些 AI 加入哪些会话？</h4>
            <p className="muted small">勾选后保存配置, tandrel 会自动重连到这些 Room。新建 Room 后记得回来勾上。</p>
            {rooms.length === 0 ? (
              <p className="muted small">还没有 Room, 先去左侧"+"建一个。</p>
            ) : (
              <div className="adapter-config__rooms-list">
                {rooms.map((room) => (
                  <label key={room.id} className="adapter-config__room-chk">
                    <input
                      type="checkbox"
                      checked={(selected ?? roomIds).includes(room.id)}
                      onChange={(e) => {
                        const ticked = e.target.checked;
                        setSelected((prev) => toggleRoom(prev, roomIds, room.id, ticked));
                      }}
                    />
                    <span>{room.name}</span>
                    <span className="muted small">@{room.id}</span>
                  </label>
                ))}
              </div>
            )}
          </div>

          <details className="adapter-config__advanced">
            <summary>高级 · 查看完整 toml / 改 device_id</summary>
            <div className="settings__edit-row">
              <label htmlFor={deviceInput}>device_id:</label>
              <input id={deviceInput} className="input" type="text" spellCheck={false} value={deviceId} onChange={(e) => setDeviceId(e.target.value)} />
            </div>
            <div className="settings__edit-row">
              <label htmlFor={tokenInput}>auth_token:</label>
              <input
                id={tokenInput}
                className="input"
                type="password"
                autoComplete="off"
                spellCheck={false}
                value={authToken}
                onChange={(e) => setAuthToken(e.target.value)}
              />
            </div>
            <pre className="adapter-config__toml">{shownText}</pre>
          </details>

          {desktop ? (
            <DesktopAgentControls status={status} doctor={doctor} busy={busy} onAction={runDesktopAction} onRefresh={() => void refreshStatus()} />
          ) : (
            <>
              <div className="settings__edit-row">
                <button type="button" className="btn btn--primary" onClick={() => void copyToClipboard()}>
                  复制
                </button>
                <button type="button" className="btn btn--ghost" onClick={() => offerTextFile('tandrel.toml', fullText)}>
                  下载 tandrel.toml
                </button>
              </div>
              <p className="muted small">
                存到 <code>{CONFIG_PATH_HINT}</code>, 然后:
                <br />
                <code>{DEV_RUN_COMMAND}</code>
              </p>
            </>
          )}
        </div>
      )}
    </div>
  );
}

function DesktopAgentControls({
  status,
  doctor,
  busy,
  onAction,
  onRefresh,
}: {
  status: TandrelStatus | null;
  doctor: TandrelDoctorResult | null;
  busy: boolean;
  onAction: (action: DesktopAction) => void;
  onRefresh: () => void;
}) {
  const running = status?.running === true;
  return (
    <div className="adapter-config__desktop">
      <div className="adapter-config__status">
        <span className={`adapter-config__dot ${running ? 'adapter-config__dot--ok' : 'adapter-config__dot--idle'}`} />
        <span>
          {running ? 'Tandrel 运行中' : 'Tandrel 未运行'}
          {status && !status.available && ' · ' + (status.error ?? '未找到 sidecar')}
        </span>
      </div>
      {status && (
        <div className="adapter-config__paths muted small">
          <span>配置: {status.config_path}</span>
          {status.exe_path !== null && <span>程序: {status.exe_path}</span>}
        </div>
      )}
      <div className="settings__edit-row">
        <button type="button" className="btn btn--primary" disabled={busy} onClick={() => onAction('restart')}>
          保存并重启
        </button>
        <button type="button" className="btn btn--ghost" disabled={busy} onClick={() => onAction('doctor')}>
          校验配置
        </button>
        <button type="button" className="btn btn--ghost" disabled={busy} onClick={() => onAction('save')}>
          仅保存
        </button>
        <button type="button" className="btn btn--ghost" disabled={busy || running} onClick={() => onAction('start')}>
          启动
        </button>
        <button type="button" className="btn btn--ghost" disabled={busy || !running} onClick={() => onAction('stop')}>
          停止
        </button>
        <button type="button" className="btn btn--ghost" disabled={busy} onClick={onRefresh}>
          刷新
        </button>
      </div>
      {doctor && (
        <details className="adapter-config__preview" open={!doctor.ok}>
          <summary>{doctor.ok ? 'doctor 通过' : 'doctor 输出'}</summary>
          <pre>{doctorOutput(doctor)}</pre>
        </details>
      )}
    </div>
  );
}

function FieldInput({ field, value, onChange }: { field: TemplateField; value: string; onChange: (value: string) => void }) {
  const id = useId();
  const password = field.type === 'password';
  return (
    <div className="adapter-config__field">
      <label className="adapter-config__field-label" htmlFor={id}>
        {field.label}
        {field.required && <span className="adapter-config__required"> *</span>}
      </label>
      {field.type === 'select' && field.options ? (
        <select id={id} className="input" value={value} onChange={(e) => onChange(e.target.value)}>
          {field.options.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
      ) : (
        <input
          id={id}
          className="input"
          type={password ? 'password' : 'text'}
          autoComplete={password ? 'off' : undefined}
          spellCheck={false}
          placeholder={field.placeholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
      {field.help && <div className="muted small">{field.help}</div>}
    </div>
  );
}
