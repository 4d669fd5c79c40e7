// The terminal block's public face: the component that shows one agent's run, the output a run's
// message keeps for it, and how a run was summoned.
export { AgentTerminal } from './AgentTerminal';
export { keepShowable, type SummonMode } from './terminal-block';
