// The terminal block's public face: the component that shows one agent's run.
export { AgentTerminal } from './AgentTerminal';
