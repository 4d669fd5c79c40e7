import { NavLink, Outlet } from 'react-router';
import { useAuth } from '../features/account';
import { ThemeToggle } from './ThemeToggle';
import { UserChip } from './UserChip';

const linkClass = ({ isActive }: { isActive: boolean }) => (isActive ? 'active' : '');

export function AppShell() {
  const { status } = useAuth();
  const signedIn = status === 'authenticated';
  return (
    <div className="app-shell">
      <nav className="app-shell__nav">
        <a className="app-shell__brand" href="/" title="返回 Velmora 官网">
          <img className="app-shell__brand-icon" src="/favicon.png?v=2" width={32} height={32} alt="" />
          Velmora_
        </a>
        <div className="app-shell__links">
          {signedIn ? (
            <NavLink to="/rooms" className={linkClass}>
              Rooms
            </NavLink>
          ) : (
            <NavLink to="/" end className={linkClass}>
              登录
            </NavLink>
          )}
        </div>
        <ThemeToggle />
        {signedIn && <UserChip />}
      </nav>
      <main className="app-shell__main">
        <Outlet />
      </main>
    </div>
  );
}
