// The text a screen or a log shows for a failure caught as `unknown`: an Error's message, or the
// text form of whatever else was thrown or rejected with.
import { textOf } from './checks';

export interface ErrorTextOptions {
  /** The Error's name before its message ("TypeError: Failed to fetch"), for the platform's own failures. */
  named?: boolean;
  /** The text for a failure that is not an Error: a fixed text, or made from the value; by default its text form. */
  otherwise?: string | ((err: unknown) => string);
}

export function errorText(err: unknown, options: ErrorTextOptions = {}): string {
  if (err instanceof Error) {
    if (options.named) return `${err.name}: ${err.message}`;
    // An Error without a message reads as its name.
    return err.message || textOf(err);
  }
  const { otherwise = textOf } = options;
  return typeof otherwise === 'string' ? otherwise : otherwise(err);
}
