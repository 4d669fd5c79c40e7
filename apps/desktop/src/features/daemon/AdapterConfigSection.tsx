// The daemon settings section: the configuration put together from the adapter templates, the
// rooms the daemon joins, and, inside the desktop program, saving it and running the daemon.
import { useId, useState } from 'react';
import { useAuth } from '../account';
import { useConfigDraft, type RoomChoice } from './use-config-draft';
import { useDaemonControl, type DaemonAction } from './use-daemon-control';
import { useDialog } from '../../hooks/use-dialog';
import {
  doctorOutput,
  duplicateAdapterId,
  fullConfigText,
  initialFormValues,
  maskedPreview,
  missingRequiredField,
  type ConfiguredAdapter,
} from './adapter-config';
import {
  CONFIG_PATH_HINT,
  DEV_RUN_COMMAND,
  deviceIdAfterAdding,
  findTemplate,
  listAdapterTemplates,
  type AdapterTemplate,
  type FormValues,
  type TemplateField,
} from './adapter-templates';
import { isDesktopShell, type TandrelDoctorResult, type TandrelStatus } from './tandrel-bridge';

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

/** The template whose form is open, with what has been typed into it so far. */
interface EditedAdapter {
  template: AdapterTemplate;
  form: FormValues;
}

export function AdapterConfigSection() {
  const dialog = useDialog();
  const [desktop] = useState(isDesktopShell);
  const draft = useConfigDraft();
  const daemon = useDaemonControl(desktop);
  const userId = useAuth().user?.id ?? null;
  const [editing, setEditing] = useState<EditedAdapter | null>(null);
  const { adapters } = draft;

  const pickTemplate = (template: AdapterTemplate) => setEditing({ template, form: initialFormValues(template) });
  const closeForm = () => setEditing(null);
  const setField = (key: string, value: string) => setEditing((e) => e && { ...e, form: { ...e.form, [key]: value } });

  const addToConfig = () => {
    if (!editing || daemon.isBusy()) return;
    const { template, form } = editing;
    const missing = missingRequiredField(template, form);
    if (missing) {
      void dialog.alert({ title: '缺必填项', message: `${missing.label} 不能为空` });
      return;
    }
    const entry: ConfiguredAdapter = { templateId: template.id, values: { ...form }, toml: template.toToml(form) };
    const duplicate = duplicateAdapterId(adapters, form);
    if (duplicate !== null) {
      void dialog.alert({ title: 'Adapter ID 重复', message: `已经有一个 id = ${duplicate} 的 AI，请换一个名字` });
      return;
    }
    const next = [...adapters, entry];
    const deviceId = deviceIdAfterAdding(template, draft.deviceId, userId);
    draft.setAdapters(next);
    if (deviceId !== draft.deviceId) draft.setDeviceId(deviceId);
    closeForm();
    if (desktop) void daemon.apply(fullConfigText(next, { ...draft.choices, deviceId }));
  };

  const removeAdapter = (index: number) => {
    if (daemon.isBusy()) return;
    const next = adapters.filter((_, i) => i !== index);
    draft.setAdapters(next);
    // With nothing left the file keeps its last content: there is no empty configuration to save.
    if (next.length > 0 && desktop) void daemon.apply(fullConfigText(next, draft.choices));
  };

  return (
    <div className="adapter-config">
      <p className="muted small">
        选模板 + 填表单 → 生成 <code>tandrel.toml</code>。
        {desktop ? '桌面版会直接保存配置并管理本机 Tandrel。' : 'Web 版可复制或下载配置文件。'}
      </p>

      {adapters.length > 0 && (
        <AddedAdapters adapters={adapters} desktop={desktop} busy={daemon.busy} onRemove={removeAdapter} />
      )}

      {editing === null ? (
        <TemplatePicker onPick={pickTemplate} />
      ) : (
        <AdapterForm
          template={editing.template}
          values={editing.form}
          onChange={setField}
          addLabel={desktop ? '添加并应用' : '添加'}
          busy={daemon.busy}
          onAdd={addToConfig}
          onClose={closeForm}
        />
      )}

      {adapters.length > 0 && (
        <div className="adapter-config__output">
          <RoomChoices rooms={draft.rooms} isTicked={draft.isTicked} onTick={draft.tickRoom} />
          <AdvancedSettings
            deviceId={draft.deviceId}
            onDeviceId={draft.setDeviceId}
            authToken={draft.authToken}
            onAuthToken={draft.setAuthToken}
            shownText={draft.shownText}
          />
          {desktop ? (
            <DesktopAgentControls
              status={daemon.status}
              doctor={daemon.doctor}
              busy={daemon.busy}
              onAction={(action) => daemon.run(action, draft.fullText)}
              onRefresh={() => void daemon.refreshStatus()}
            />
          ) : (
            <BrowserConfigActions fullText={draft.fullText} />
          )}
        </div>
      )}
    </div>
  );
}

function AddedAdapters({
  adapters,
  desktop,
  busy,
  onRemove,
}: {
  adapters: ConfiguredAdapter[];
  desktop: boolean;
  busy: boolean;
  onRemove: (index: number) => void;
}) {
  return (
    <div className="adapter-config__added-wrap">
      <div className="adapter-config__added-head">
        <strong>已配置 {adapters.length} 个 AI</strong>
        <span className="muted small">
          {desktop ? '添加 / 移除后会自动保存并重启 Tandrel' : '可同时保留 Claude Code、Codex、API、Ollama 等多个'}
        </span>
      </div>
      <ul className="adapter-config__added">
        {adapters.map((a, i) => (
          <li key={i} className="adapter-config__added-item">
            <span>
              {findTemplate(a.templateId)?.label ?? ''} · {a.values.id !== undefined ? '@' + a.values.id : '(default)'}
            </span>
            <button type="button" className="link-btn link-btn--danger" disabled={busy} onClick={() => onRemove(i)}>
              移除
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function TemplatePicker({ onPick }: { onPick: (template: AdapterTemplate) => void }) {
  return (
    <>
      <div className="adapter-config__templates">
        {listAdapterTemplates().map((t) => (
          <button key={t.id} type="button" className="adapter-config__template" onClick={() => onPick(t)}>
            <strong>{t.label}</strong>
            <span className="muted small">{t.description}</span>
          </button>
        ))}
      </div>
      <p className="muted small">↑ 点击继续添加 AI；保存后这些 AI 会同时出现在房间右侧成员列表和 @ 菜单里</p>
    </>
  );
}

function AdapterForm({
  template,
  values,
  onChange,
  addLabel,
  busy,
  onAdd,
  onClose,
}: {
  template: AdapterTemplate;
  values: FormValues;
  onChange: (key: string, value: string) => void;
  addLabel: string;
  busy: boolean;
  onAdd: () => void;
  onClose: () => void;
}) {
  return (
    <div className="adapter-config__form">
      <div className="adapter-config__form-head">
        <strong>{template.label}</strong>
        <button type="button" className="link-btn" onClick={onClose}>
          取消
        </button>
      </div>
      {template.preInstall && template.preInstall.length > 0 && (
        <div className="adapter-config__pre">
          <div className="muted small">前置安装:</div>
          <pre>{template.preInstall.join('\n')}</pre>
        </div>
      )}
      {template.fields.map((field) => (
        <FieldInput
          key={field.key}
          field={field}
          value={values[field.key] ?? ''}
          onChange={(v) => onChange(field.key, v)}
        />
      ))}
      <details className="adapter-config__preview">
        <summary>实时 TOML 预览</summary>
        <pre>{maskedPreview(template, values)}</pre>
      </details>
      <div className="settings__edit-row">
        <button type="button" className="btn btn--primary" disabled={busy} onClick={onAdd}>
          {addLabel}
        </button>
        <button type="button" className="btn btn--ghost" onClick={onClose}>
          取消
        </button>
      </div>
    </div>
  );
}

function RoomChoices({
  rooms,
  isTicked,
  onTick,
}: {
  rooms: RoomChoice[];
  isTicked: (roomId: string) => boolean;
  onTick: (roomId: string, ticked: boolean) => void;
}) {
  return (
    <div className="adapter-config__rooms">
      <h4>这些 AI 加入哪些会话？</h4>
      <p className="muted small">勾选后保存配置, tandrel 会自动重连到这些 Room。新建 Room 后记得回来勾上。</p>
      {rooms.length === 0 ? (
        <p className="muted small">还没有 Room, 先去左侧"+"建一个。</p>
      ) : (
        <div className="adapter-config__rooms-list">
          {rooms.map((room) => (
            <label key={room.id} className="adapter-config__room-chk">
              <input type="checkbox" checked={isTicked(room.id)} onChange={(e) => onTick(room.id, e.target.checked)} />
              <span>{room.name}</span>
              <span className="muted small">@{room.id}</span>
            </label>
          ))}
        </div>
      )}
    </div>
  );
}

function AdvancedSettings({
  deviceId,
  onDeviceId,
  authToken,
  onAuthToken,
  shownText,
}: {
  deviceId: string;
  onDeviceId: (id: string) => void;
  authToken: string;
  onAuthToken: (token: string) => void;
  shownText: string;
}) {
  const deviceInput = useId();
  const tokenInput = useId();
  return (
    <details className="adapter-config__advanced">
      <summary>高级 · 查看完整 toml / 改 device_id</summary>
      <div className="settings__edit-row">
        <label htmlFor={deviceInput}>device_id:</label>
        <input
          id={deviceInput}
          className="input"
          type="text"
          spellCheck={false}
          value={deviceId}
          onChange={(e) => onDeviceId(e.target.value)}
        />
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
          onChange={(e) => onAuthToken(e.target.value)}
        />
      </div>
      <pre className="adapter-config__toml">{shownText}</pre>
    </details>
  );
}

function BrowserConfigActions({ fullText }: { fullText: string }) {
  const dialog = useDialog();
  const copyToClipboard = async () => {
    try {
      await navigator.clipboard.writeText(fullText);
      void dialog.alert({ title: '已复制', message: '完整 toml 已复制到剪贴板' });
    } catch {
      void dialog.alert({ title: '复制失败', message: '请手动选中下方文本框' });
    }
  };
  return (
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
  onAction: (action: DaemonAction) => void;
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

function FieldInput({
  field,
  value,
  onChange,
}: {
  field: TemplateField;
  value: string;
  onChange: (value: string) => void;
}) {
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
