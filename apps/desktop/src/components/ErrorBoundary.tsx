// Keeps a fault in one part of the page inside that part: it shows a short notice in its place
// while everything around it goes on. The fault goes to the console with the part's name.
import { Component, useEffect, type ErrorInfo, type ReactNode } from 'react';
import { useRouteError } from 'react-router';

export const BROKEN_MESSAGE = '这条消息无法显示';
export const BROKEN_VIEW = '这部分内容无法显示';
export const BROKEN_PAGE = '页面出错了';

interface BoundaryProps {
  /** Names the part in the console line. */
  where: string;
  fallback: ReactNode;
  /** A new value gives the part another try (for a message: its record after an update). */
  resetKey?: unknown;
  children: ReactNode;
}

interface BoundaryState {
  failed: boolean;
  resetKey: unknown;
}

export class ErrorBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { failed: false, resetKey: this.props.resetKey };

  static getDerivedStateFromError(): Partial<BoundaryState> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: BoundaryProps, state: BoundaryState): Partial<BoundaryState> | null {
    return props.resetKey === state.resetKey ? null : { failed: false, resetKey: props.resetKey };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`[${this.props.where}] could not be shown`, error, info.componentStack);
  }

  render(): ReactNode {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}

/** One message of the list: a fault shows a one-line notice in its place. */
export function MessageBoundary({ children }: { children: ReactNode }) {
  return (
    <ErrorBoundary where="message" fallback={<li className="bubble bubble--broken">{BROKEN_MESSAGE}</li>}>
      {children}
    </ErrorBoundary>
  );
}

/** One view of a screen (a panel, the list, the composer, a dialog); `resetKey` as for ErrorBoundary. */
export function ViewBoundary({
  where,
  resetKey,
  children,
}: {
  where: string;
  resetKey?: unknown;
  children: ReactNode;
}) {
  return (
    <ErrorBoundary
      where={where}
      resetKey={resetKey}
      fallback={<div className="view-broken muted small">{BROKEN_VIEW}</div>}
    >
      {children}
    </ErrorBoundary>
  );
}

/** The route's own error screen, in place of the router's: the frame and the other routes stay. */
export function RouteError() {
  const error = useRouteError();
  useEffect(() => console.error('[route] could not be shown', error), [error]);
  return (
    <div className="view-broken view-broken--page" role="alert">
      <h2>{BROKEN_PAGE}</h2>
      <button type="button" className="btn btn--ghost" onClick={() => window.location.reload()}>
        重新加载
      </button>
    </div>
  );
}
