// The terminal block and the approval card on a room's real relay link, without the room
// screens around them: the test drives them through the stand-in and a fake daemon.
import { useEffect, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { AgentTerminal } from '../../../src/features/terminal/AgentTerminal';
import { ApprovalCard } from '../../../src/features/room/ApprovalCard';
import { inferRelayUrl } from '../../../src/lib/endpoints';
import {
  cancelInvocationFrame,
  decodeBase64Strict,
  terminalInputFrame,
  terminalResizeFrame,
  parseAgentOutput,
  parseAgentOutputEof,
  parseApprovalRequest,
  parseTerminalResizeAck,
  type ApprovalRequestFrame,
} from '../../../src/features/room/frames';
import { bytesToBase64, ensureIdentityKey } from '../../../src/features/account/identity';
import { WsClient } from '../../../src/features/room/ws-client';
import '../../../src/styles/index.css';

interface Run {
  adapter: string;
  id: string;
  /** When its first frame arrived. */
  ts: number;
  text: string;
  done: boolean;
  reason?: string;
  ack?: { cols: number; rows: number };
}

function Room({ room, device, userId }: { room: string; device: string; userId: string | null }) {
  const link = useRef<WsClient | null>(null);
  const [runs, setRuns] = useState<Run[]>([]);
  const [approvals, setApprovals] = useState<ApprovalRequestFrame[]>([]);
  useEffect(() => {
    const decoders = new Map<string, TextDecoder>();
    const update = (id: string, adapter: string, change: (r: Run) => Run) => {
      const ts = Date.now();
      setRuns((list) => {
        const at = list.findIndex((r) => r.id === id);
        if (at < 0) return [...list, change({ adapter, id, ts, text: '', done: false })];
        return list.map((r, i) => (i === at ? change(r) : r));
      });
    };
    const ws = new WsClient({
      url: inferRelayUrl().wsUrl,
      room,
      device,
      onMessage: (text) => {
        const approval = parseApprovalRequest(text);
        if (approval) return setApprovals((a) => [...a, approval]);
        const ack = parseTerminalResizeAck(text);
        if (ack) return update(ack.invocation_id, '', (r) => ({ ...r, ack: { cols: ack.cols, rows: ack.rows } }));
        const out = parseAgentOutput(text);
        if (out) {
          let d = decoders.get(out.invocation_id);
          if (!d) decoders.set(out.invocation_id, (d = new TextDecoder()));
          const chunk = d.decode(decodeBase64Strict(out.data_b64), { stream: true });
          return update(out.invocation_id, out.adapter_id, (r) => ({ ...r, text: r.text + chunk }));
        }
        const eof = parseAgentOutputEof(text);
        if (eof) update(eof.invocation_id, eof.adapter_id, (r) => ({ ...r, done: true, reason: eof.reason }));
      },
      onStatus: (s) => (document.body.dataset.link = s),
    });
    ws.connect();
    link.current = ws;
    return () => {
      ws.close();
      link.current = null;
    };
  }, [room, device]);
  const send = (t: string) => link.current?.send(t);
  const callbacks = {
    onCancel: (id: string) => send(cancelInvocationFrame(id)),
    onInput: (id: string, data: string) => send(terminalInputFrame(id, data)),
    onResize: (id: string, cols: number, rows: number) => send(terminalResizeFrame(id, cols, rows)),
  };
  return (
    <>
      {runs.map((r) => (
        <AgentTerminal
          key={r.id}
          adapter={r.adapter}
          invocationId={r.id}
          text={r.text}
          isComplete={r.done}
          eofReason={r.reason}
          ts={r.ts}
          resizeAck={r.ack}
          {...callbacks}
        />
      ))}
      {approvals.map((a) => (
        <li key={a.invocation_id} className="msg-list__approval">
          <ApprovalCard data={a} currentUserId={userId} sendRaw={send} />
        </li>
      ))}
      <li>
        <button id="say" onClick={() => send((document.getElementById('said') as HTMLTextAreaElement).value)}>
          say
        </button>
        <textarea id="said" />
      </li>
    </>
  );
}

const harness = {
  mount(room: string, device: string, userId: string | null) {
    createRoot(document.getElementById('root')!).render(<Room room={room} device={device} userId={userId} />);
  },
  async uploadKey(token: string): Promise<string> {
    const key = await ensureIdentityKey();
    const pubkey = bytesToBase64(key.publicKey);
    const res = await fetch('/auth/me/pubkey', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ pubkey_b64: pubkey, device_label: 'harness' }),
    });
    if (!res.ok) throw new Error(`pubkey upload: ${res.status}`);
    return pubkey;
  },
};

declare global {
  interface Window {
    agentHarness: typeof harness;
  }
}
window.agentHarness = harness;
document.body.dataset.ready = 'yes';
