// The "账号" and "密码" sections of the settings panel: nickname, username and password editors.
import { useState, type KeyboardEvent } from 'react';
import { useDialog } from '../../hooks/use-dialog';
import { useSaving } from './use-saving';
import { useUsernameCheck } from './use-username-check';
import { setMyUsername, setPassword, updateMyProfile, type AuthUser } from './auth-api';
import { nicknameToSend, passwordProblem, usernameHint, usernameLocalVerdict } from './account-settings';

interface Props {
  user: AuthUser;
  session: string | null;
  setUser: (u: AuthUser) => void;
}

function keyHandler(onEnter: () => void, onEscape?: () => void) {
  return (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      onEnter();
    } else if (e.key === 'Escape' && onEscape) {
      e.preventDefault();
      onEscape();
    }
  };
}

function NicknameRow({ user, session, setUser }: Props) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const { saving, run } = useSaving();

  const save = async () => {
    if (!session || saving) return;
    await run('保存失败', async () => {
      setUser(await updateMyProfile(session, nicknameToSend(text)));
      setEditing(false);
    });
  };

  if (!editing) {
    return (
      <dd>
        {user.display_name ? user.display_name : <span className="muted">（未设置）</span>}{' '}
        <button
          type="button"
          className="link-btn"
          onClick={() => {
            setText(user.display_name ?? '');
            setEditing(true);
          }}
        >
          编辑
        </button>
      </dd>
    );
  }
  return (
    <dd className="settings__edit-row">
      <input
        className="input"
        autoFocus
        maxLength={32}
        placeholder="2-32 字"
        aria-label="昵称"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={keyHandler(
          () => void save(),
          () => setEditing(false),
        )}
      />
      <button type="button" className="btn btn--primary" disabled={saving} onClick={() => void save()}>
        {saving ? '保存中…' : '保存'}
      </button>
      <button type="button" className="btn btn--ghost" disabled={saving} onClick={() => setEditing(false)}>
        取消
      </button>
    </dd>
  );
}

function UsernameRow({ user, session, setUser }: Props) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const { saving, run } = useSaving();
  const state = useUsernameCheck(editing, text, user.username);

  const close = () => setEditing(false);

  const save = async () => {
    if (!session || saving || state.kind !== 'ok') return;
    // The check already shows a text that breaks the rules; such a text is never sent.
    if (usernameLocalVerdict(text, null).kind === 'bad') return;
    await run('保存失败', async () => {
      setUser(await setMyUsername(session, text.trim()));
      close();
    });
  };

  if (!editing) {
    return (
      <dd>
        <code className="settings__uname">@{user.username ?? '未设置'}</code>{' '}
        <button
          type="button"
          className="link-btn"
          onClick={() => {
            setText(user.username ?? '');
            setEditing(true);
          }}
        >
          编辑
        </button>
      </dd>
    );
  }
  return (
    <dd>
      <div className="settings__edit-row">
        <input
          className="input"
          autoFocus
          maxLength={20}
          placeholder="6-20 字符 · 字母开头"
          aria-label="微信号"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={keyHandler(() => void save(), close)}
        />
        <button
          type="button"
          className="btn btn--primary"
          disabled={saving || state.kind !== 'ok'}
          onClick={() => void save()}
        >
          {saving ? '保存中…' : '保存'}
        </button>
        <button type="button" className="btn btn--ghost" disabled={saving} onClick={close}>
          取消
        </button>
      </div>
      <div className={`settings__hint settings__hint--${state.kind}`}>{usernameHint(state)}</div>
    </dd>
  );
}

export function SettingsAccountSection(props: Props) {
  return (
    <section className="settings__section">
      <h3>账号</h3>
      <dl className="settings__kv">
        <dt>昵称</dt>
        <NicknameRow {...props} />
        <dt>微信号</dt>
        <UsernameRow {...props} />
        <dt>邮箱</dt>
        <dd>{props.user.email}</dd>
      </dl>
    </section>
  );
}

export function SettingsPasswordSection({ session }: { session: string | null }) {
  const dialog = useDialog();
  const [editing, setEditing] = useState(false);
  const [first, setFirst] = useState('');
  const [second, setSecond] = useState('');
  const { saving, run } = useSaving();

  const close = () => {
    setEditing(false);
    setFirst('');
    setSecond('');
  };

  const save = async () => {
    if (!session || saving) return;
    const problem = passwordProblem(first, second);
    if (problem) {
      await dialog.alert(problem);
      return;
    }
    let done = false;
    await run('保存失败', async () => {
      await setPassword(session, first);
      close();
      done = true;
    });
    if (done) await dialog.alert({ title: '密码已更新', message: '下次登录请使用新密码。' });
  };

  return (
    <section className="settings__section">
      <h3>密码</h3>
      {!editing ? (
        <div>
          <span className="muted">（已设置）</span>{' '}
          <button type="button" className="link-btn" onClick={() => setEditing(true)}>
            修改
          </button>
        </div>
      ) : (
        <div className="settings__pwd">
          <input
            className="input"
            type="password"
            autoFocus
            placeholder="新密码 (≥ 8 字符)"
            value={first}
            onChange={(e) => setFirst(e.target.value)}
          />
          <input
            className="input"
            type="password"
            placeholder="确认新密码"
            value={second}
            onChange={(e) => setSecond(e.target.value)}
            onKeyDown={keyHandler(() => void save())}
          />
          <div className="settings__edit-row">
            <button type="button" className="btn btn--primary" disabled={saving} onClick={() => void save()}>
              {saving ? '保存中…' : '更新密码'}
            </button>
            <button type="button" className="btn btn--ghost" disabled={saving} onClick={close}>
              取消
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
