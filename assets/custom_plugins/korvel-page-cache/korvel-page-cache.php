<?php
/**
 * Plugin Name: Korvel Page Cache
 * Description: Serves whole rendered pages from Redis or from files before WordPress loads its database.
 * Version: 1.0.0
 * Author: Korvel
 * License: GPL2
 * Text Domain: wp-redis-plugin
 *
 * @package Korvel_Page_Cache
 */

if ( ! defined( 'ABSPATH' ) ) {
	exit;
}

define( 'WP_REDIS_CACHE_VERSION', '1.0.0' );
define( 'WP_REDIS_CACHE_PATH', plugin_dir_path( __FILE__ ) );
define( 'WP_REDIS_CACHE_URL', plugin_dir_url( __FILE__ ) );

/**
 * The options with their defaults.
 *
 * @return array
 */
function wp_redis_cache_defaults() {
	return array(
		'wp_redis_cache_enabled'    => 1,
		'wp_redis_cache_driver'     => 'redis',
		'wp_redis_cache_ttl'        => 3600,
		'wp_redis_cache_prefix'     => 'wp_page_',
		'wp_redis_cache_host'       => '127.0.0.1',
		'wp_redis_cache_port'       => 6379,
		'wp_redis_cache_pass'       => '',
		'wp_redis_cache_db'         => 0,
		'wp_redis_cache_exclusions' => "/wp-admin/\n/wp-login.php\n/wp-json/\nxmlrpc.php\n/cart/\n/checkout/\n/my-account/",
	);
}

/**
 * The drop-in, the static configuration and the file store.
 *
 * @return string
 */
function wp_redis_cache_dropin_path() {
	return WP_CONTENT_DIR . '/advanced-cache.php';
}

/**
 * The static configuration the drop-in reads.
 *
 * @return string
 */
function wp_redis_cache_config_file() {
	return WP_CONTENT_DIR . '/wp-cache-config.php';
}

/**
 * The file store's folder.
 *
 * @return string
 */
function wp_redis_cache_store_dir() {
	return WP_CONTENT_DIR . '/cache/wp-page-cache';
}

/**
 * The prefix as it may reach file names and match patterns: letters, digits, "_" and "-".
 *
 * @param mixed $value Entered prefix.
 * @return string
 */
function wp_redis_cache_clean_prefix( $value ) {
	$prefix = preg_replace( '/[^A-Za-z0-9_-]/', '', (string) $value );
	return '' === $prefix ? 'wp_page_' : $prefix;
}

/**
 * Single-line text without control characters.
 *
 * @param mixed $value Entered text.
 * @return string
 */
function wp_redis_cache_single_line( $value ) {
	return preg_replace( '/[\x00-\x1F\x7F]/', '', (string) $value );
}

/**
 * The current settings as the drop-in reads them.
 *
 * @return array
 */
function wp_redis_cache_settings() {
	$defaults = wp_redis_cache_defaults();
	$get      = function ( $name ) use ( $defaults ) {
		return get_option( $name, $defaults[ $name ] );
	};
	$lines    = preg_split( '/\n/', str_replace( "\r", '', (string) $get( 'wp_redis_cache_exclusions' ) ) );
	$excluded = array();
	foreach ( $lines as $line ) {
		$line = trim( $line );
		if ( '' !== $line ) {
			$excluded[] = $line;
		}
	}
	return array(
		'enabled'        => (bool) (int) $get( 'wp_redis_cache_enabled' ),
		'driver'         => 'file' === $get( 'wp_redis_cache_driver' ) ? 'file' : 'redis',
		'ttl'            => (int) $get( 'wp_redis_cache_ttl' ),
		'prefix'         => wp_redis_cache_clean_prefix( $get( 'wp_redis_cache_prefix' ) ),
		'redis_host'     => wp_redis_cache_single_line( $get( 'wp_redis_cache_host' ) ),
		'redis_port'     => (int) $get( 'wp_redis_cache_port' ),
		'redis_pass'     => wp_redis_cache_single_line( $get( 'wp_redis_cache_pass' ) ),
		'redis_db'       => (int) $get( 'wp_redis_cache_db' ),
		'excluded_paths' => $excluded,
	);
}

/**
 * Replaces a file with new bytes: written aside in the same folder with its final mode (the
 * umask keeps it private while it is written), then renamed over the old one, so that a request
 * never includes half a file. Falls back to writing in place when the folder is not writable.
 *
 * @param string $path  File to replace.
 * @param string $bytes New content.
 * @param int    $mode  Mode of the new file.
 * @return bool
 */
function wp_redis_cache_replace_file( $path, $bytes, $mode ) {
	$temp = dirname( $path ) . '/.' . basename( $path ) . '.' . bin2hex( random_bytes( 6 ) ) . '.tmp';
	$mask = umask( 0077 );
	// "x": a fresh file, never one that a link points to.
	$handle = @fopen( $temp, 'x' );
	umask( $mask );
	if ( false !== $handle ) {
		$written = fwrite( $handle, $bytes );
		fflush( $handle );
		fclose( $handle );
		if ( strlen( $bytes ) === $written && @chmod( $temp, $mode ) && @rename( $temp, $path ) ) {
			wp_redis_cache_forget_compiled( $path );
			return true;
		}
		@unlink( $temp );
		return false;
	}
	if ( ! is_file( $path ) || ! is_writable( $path ) ) {
		return false;
	}
	$done = false !== @file_put_contents( $path, $bytes, LOCK_EX );
	if ( $done ) {
		@chmod( $path, $mode );
		wp_redis_cache_forget_compiled( $path );
	}
	return $done;
}

/**
 * Drops a PHP file from the opcode cache so that its next include reads the new text.
 *
 * @param string $path PHP file.
 */
function wp_redis_cache_forget_compiled( $path ) {
	if ( function_exists( 'opcache_invalidate' ) ) {
		@opcache_invalidate( $path, true );
	}
}

/**
 * Writes the static configuration. It holds the Redis password, so it is readable by its owner
 * and group only.
 *
 * @return bool
 */
function wp_redis_cache_write_config() {
	$text = "<?php\n// Korvel Page Cache settings for advanced-cache.php, rewritten whenever an option changes.\n"
		. "if ( ! defined( 'ABSPATH' ) ) {\n\texit;\n}\n"
		. 'return ' . var_export( wp_redis_cache_settings(), true ) . ";\n"; // phpcs:ignore WordPress.PHP.DevelopmentFunctions.error_log_var_export -- PHP literal of the settings.
	return wp_redis_cache_replace_file( wp_redis_cache_config_file(), $text, 0640 );
}

/**
 * The site's wp-config.php: in the WordPress folder, or in the folder above when that one holds
 * a wp-config.php but is not another WordPress.
 *
 * @return string Empty when there is none.
 */
function wp_redis_cache_wp_config_path() {
	if ( file_exists( ABSPATH . 'wp-config.php' ) ) {
		return ABSPATH . 'wp-config.php';
	}
	$above = dirname( ABSPATH );
	if ( @file_exists( $above . '/wp-config.php' ) && ! @file_exists( $above . '/wp-settings.php' ) ) {
		return $above . '/wp-config.php';
	}
	return '';
}

/**
 * Sets WP_CACHE in wp-config.php: an existing define is rewritten, a missing one is added after
 * the opening PHP tag when enabling. A missing or read-only file is left alone.
 *
 * @param bool $enable Wanted value.
 * @return bool Whether the file now holds the wanted value.
 */
function wp_redis_cache_set_wp_cache( $enable ) {
	$path = wp_redis_cache_wp_config_path();
	if ( '' === $path || ! is_file( $path ) || ! is_writable( $path ) ) {
		return false;
	}
	$text = file_get_contents( $path );
	if ( false === $text ) {
		return false;
	}
	$wanted  = $enable ? 'true' : 'false';
	$pattern = '/(define\s*\(\s*([\'"])WP_CACHE\2\s*,\s*)(true|false)(\s*\))/i';
	if ( preg_match_all( $pattern, $text, $found ) ) {
		$same = true;
		foreach ( $found[3] as $value ) {
			$same = $same && ( strtolower( $value ) === $wanted );
		}
		if ( $same ) {
			return true;
		}
		$updated = preg_replace( $pattern, '${1}' . $wanted . '${4}', $text );
	} else {
		if ( ! $enable ) {
			return true;
		}
		$tag = strpos( $text, '<?php' );
		if ( false === $tag ) {
			return false;
		}
		$at      = $tag + strlen( '<?php' );
		$updated = substr( $text, 0, $at ) . "\ndefine( 'WP_CACHE', true ); // Added by Korvel Page Cache" . substr( $text, $at );
	}
	$mode = @fileperms( $path );
	return wp_redis_cache_replace_file( $path, $updated, false === $mode ? 0600 : ( $mode & 0777 ) );
}

/**
 * Activation: the drop-in, the store folder, the options where absent, the static
 * configuration and WP_CACHE.
 */
function wp_redis_cache_activate() {
	$template = WP_REDIS_CACHE_PATH . 'advanced-cache-template.php';
	$bytes    = @file_get_contents( $template );
	if ( false !== $bytes ) {
		wp_redis_cache_replace_file( wp_redis_cache_dropin_path(), $bytes, 0644 );
	}
	if ( ! is_dir( wp_redis_cache_store_dir() ) ) {
		wp_mkdir_p( wp_redis_cache_store_dir() );
	}
	$defaults = wp_redis_cache_defaults();
	// Sites of one server share its Redis: each gets a prefix of its own, so that a purge or a
	// count of one site never touches another's pages.
	$defaults['wp_redis_cache_prefix'] = 'wp_page_' . substr( md5( ABSPATH ), 0, 8 ) . '_';
	foreach ( $defaults as $name => $value ) {
		if ( false === get_option( $name ) ) {
			add_option( $name, $value );
		}
	}
	wp_redis_cache_write_config();
	wp_redis_cache_set_wp_cache( true );
}

/**
 * Deactivation: the drop-in, the static configuration and the stored files go, WP_CACHE is
 * turned off; the options stay.
 */
function wp_redis_cache_deactivate() {
	@unlink( wp_redis_cache_dropin_path() );
	@unlink( wp_redis_cache_config_file() );
	wp_redis_cache_purge_files();
	wp_redis_cache_set_wp_cache( false );
}

register_activation_hook( __FILE__, 'wp_redis_cache_activate' );
register_deactivation_hook( __FILE__, 'wp_redis_cache_deactivate' );

/**
 * Deletes every file of the file store's folder (not its sub-folders).
 *
 * @return int Files deleted.
 */
function wp_redis_cache_purge_files() {
	$deleted = 0;
	$dir     = wp_redis_cache_store_dir();
	if ( ! is_dir( $dir ) ) {
		return 0;
	}
	foreach ( scandir( $dir ) as $name ) {
		$path = $dir . '/' . $name;
		if ( '.' !== $name && '..' !== $name && ( is_link( $path ) || is_file( $path ) ) && @unlink( $path ) ) {
			++$deleted;
		}
	}
	return $deleted;
}

/**
 * Empties the whole cache: the file store and this site's Redis keys.
 */
function wp_redis_cache_purge_all() {
	wp_redis_cache_purge_files();
	$settings = wp_redis_cache_settings();
	$client   = Korvel_Page_Cache_Redis::open( $settings );
	if ( null !== $client ) {
		$client->delete_matching( $settings['prefix'] );
		$client->close();
	}
}

foreach ( array( 'save_post', 'comment_post', 'wp_update_comment', 'edit_comment', 'switch_theme' ) as $wp_redis_cache_hook ) {
	add_action( $wp_redis_cache_hook, 'wp_redis_cache_purge_all', 10, 0 );
}
unset( $wp_redis_cache_hook );

/**
 * Keeps the static configuration in step with the options.
 *
 * @param string $option    Option name.
 * @param mixed  $old_value Previous value.
 * @param mixed  $value     New value.
 */
function wp_redis_cache_option_updated( $option, $old_value, $value ) {
	unset( $old_value, $value );
	if ( 0 === strpos( (string) $option, 'wp_redis_cache_' ) ) {
		wp_redis_cache_write_config();
	}
}
add_action( 'updated_option', 'wp_redis_cache_option_updated', 10, 3 );

/**
 * The password field keeps the stored password when it is sent empty, since the page never
 * shows it; the "clear" box empties it.
 *
 * @param mixed $value Entered password.
 * @return string
 */
function wp_redis_cache_sanitize_pass( $value ) {
	// phpcs:ignore WordPress.Security.NonceVerification.Missing -- options.php checked the form's nonce.
	if ( ! empty( $_POST['wp_redis_cache_pass_clear'] ) ) {
		return '';
	}
	$value = wp_redis_cache_single_line( $value );
	if ( '' === $value ) {
		return (string) get_option( 'wp_redis_cache_pass', '' );
	}
	return $value;
}

/**
 * The driver: "redis" or "file".
 *
 * @param mixed $value Entered driver.
 * @return string
 */
function wp_redis_cache_sanitize_driver( $value ) {
	return 'file' === sanitize_text_field( (string) $value ) ? 'file' : 'redis';
}

/**
 * Registers the options with their sanitizers.
 */
function wp_redis_cache_register_settings() {
	$group    = 'wp_redis_cache_group';
	$defaults = wp_redis_cache_defaults();
	$integer  = array( 'wp_redis_cache_enabled', 'wp_redis_cache_ttl', 'wp_redis_cache_port', 'wp_redis_cache_db' );
	foreach ( $integer as $name ) {
		register_setting(
			$group,
			$name,
			array(
				'type'              => 'integer',
				'sanitize_callback' => 'absint',
				'default'           => $defaults[ $name ],
			)
		);
	}
	$text = array(
		'wp_redis_cache_driver' => 'wp_redis_cache_sanitize_driver',
		'wp_redis_cache_prefix' => 'wp_redis_cache_clean_prefix',
		'wp_redis_cache_host'   => 'sanitize_text_field',
		'wp_redis_cache_pass'   => 'wp_redis_cache_sanitize_pass',
	);
	foreach ( $text as $name => $sanitizer ) {
		register_setting(
			$group,
			$name,
			array(
				'type'              => 'string',
				'sanitize_callback' => $sanitizer,
				'default'           => $defaults[ $name ],
			)
		);
	}
	register_setting(
		$group,
		'wp_redis_cache_exclusions',
		array(
			'type'              => 'string',
			'sanitize_callback' => 'sanitize_textarea_field',
			'default'           => $defaults['wp_redis_cache_exclusions'],
		)
	);
}
add_action( 'admin_init', 'wp_redis_cache_register_settings' );

/**
 * Warnings for administrators when the drop-in cannot work.
 */
function wp_redis_cache_admin_notices() {
	if ( ! current_user_can( 'manage_options' ) ) {
		return;
	}
	if ( ! defined( 'WP_CACHE' ) || true !== WP_CACHE ) {
		echo '<div class="notice notice-warning"><p>';
		echo esc_html__( 'Korvel Page Cache: page caching needs the constant WP_CACHE, and the plugin could not update wp-config.php. Add this line right after the opening PHP tag of wp-config.php:', 'wp-redis-plugin' );
		echo ' <code>' . esc_html( "define( 'WP_CACHE', true );" ) . '</code></p></div>';
	}
	if ( ! file_exists( wp_redis_cache_dropin_path() ) ) {
		echo '<div class="notice notice-error"><p>';
		echo esc_html(
			sprintf(
				/* translators: 1: template file, 2: drop-in path */
				__( 'Korvel Page Cache: the content folder is not writable, so the cache drop-in is missing. Copy %1$s to %2$s.', 'wp-redis-plugin' ),
				WP_REDIS_CACHE_PATH . 'advanced-cache-template.php',
				wp_redis_cache_dropin_path()
			)
		);
		echo '</p></div>';
	}
}
add_action( 'admin_notices', 'wp_redis_cache_admin_notices' );

/**
 * The settings page under Settings.
 */
function wp_redis_cache_admin_menu() {
	add_options_page(
		__( 'Korvel Page Cache Settings', 'wp-redis-plugin' ),
		__( 'Korvel Page Cache', 'wp-redis-plugin' ),
		'manage_options',
		'wp-redis-cache-settings',
		'wp_redis_cache_settings_page'
	);
}
add_action( 'admin_menu', 'wp_redis_cache_admin_menu' );

/**
 * Whether an address may be fetched by the warmer: http or https on the site's own host and
 * port, without user information. Anything else would let the warmer reach other hosts.
 *
 * @param string $url Address asked for.
 * @return bool
 */
function wp_redis_cache_is_own_url( $url ) {
	$parts = wp_parse_url( $url );
	$home  = wp_parse_url( home_url( '/' ) );
	if ( ! is_array( $parts ) || ! is_array( $home ) || empty( $parts['host'] ) || empty( $home['host'] ) ) {
		return false;
	}
	$scheme = isset( $parts['scheme'] ) ? strtolower( $parts['scheme'] ) : '';
	if ( 'http' !== $scheme && 'https' !== $scheme ) {
		return false;
	}
	if ( isset( $parts['user'] ) || isset( $parts['pass'] ) ) {
		return false;
	}
	if ( strtolower( $parts['host'] ) !== strtolower( $home['host'] ) ) {
		return false;
	}
	$port      = isset( $parts['port'] ) ? (int) $parts['port'] : null;
	$home_port = isset( $home['port'] ) ? (int) $home['port'] : null;
	return $port === $home_port;
}

/**
 * Checks the warmer's nonce and the capability; answers "Unauthorized" otherwise.
 */
function wp_redis_cache_warm_guard() {
	if ( ! check_ajax_referer( 'wp_redis_warm_nonce', 'nonce', false ) || ! current_user_can( 'manage_options' ) ) {
		wp_send_json_error( 'Unauthorized' );
	}
}

/**
 * The addresses to warm: the home page and every published post and page.
 */
function wp_redis_cache_ajax_get_urls() {
	wp_redis_cache_warm_guard();
	$urls = array( home_url( '/' ) );
	$ids  = get_posts(
		array(
			'post_type'      => array( 'post', 'page' ),
			'post_status'    => 'publish',
			'posts_per_page' => -1,
			'fields'         => 'ids',
		)
	);
	foreach ( $ids as $id ) {
		$link = get_permalink( $id );
		if ( is_string( $link ) && '' !== $link ) {
			$urls[] = $link;
		}
	}
	wp_send_json_success( array_values( array_unique( $urls ) ) );
}
add_action( 'wp_ajax_wp_redis_cache_get_urls', 'wp_redis_cache_ajax_get_urls' );

/**
 * Fetches one address of this site so that the drop-in stores it.
 */
function wp_redis_cache_ajax_warm_single() {
	wp_redis_cache_warm_guard();
	$url = isset( $_POST['url'] ) ? esc_url_raw( wp_unslash( $_POST['url'] ) ) : '';
	if ( '' === $url ) {
		wp_send_json_error( 'No URL provided' );
	}
	if ( ! wp_redis_cache_is_own_url( $url ) ) {
		wp_send_json_error( 'Only addresses of this site can be warmed' );
	}
	$response = wp_remote_get(
		$url,
		array(
			'timeout'     => 15,
			'user-agent'  => 'Korvel Cache Warmer/1.0',
			'redirection' => 0,
		)
	);
	$status   = is_wp_error( $response ) ? 0 : (int) wp_remote_retrieve_response_code( $response );
	wp_send_json_success(
		array(
			'url'    => $url,
			'status' => $status,
		)
	);
}
add_action( 'wp_ajax_wp_redis_cache_warm_single', 'wp_redis_cache_ajax_warm_single' );

/**
 * The plugin's Redis connection for purging, counting and listing this site's keys: the PHP
 * Redis extension when it is there and connects, a small client of the Redis protocol otherwise.
 * Keys are found with SCAN, which walks the key space in steps instead of blocking the server
 * the way KEYS does.
 */
class Korvel_Page_Cache_Redis {

	/**
	 * Extension connection, or null.
	 *
	 * @var Redis|null
	 */
	private $redis = null;

	/**
	 * Socket of the protocol client, or null.
	 *
	 * @var resource|null
	 */
	private $stream = null;

	/**
	 * Opens a connection with the settings; null when Redis cannot be reached.
	 *
	 * @param array $settings Settings as the drop-in reads them.
	 * @return Korvel_Page_Cache_Redis|null
	 */
	public static function open( $settings ) {
		$client = new self();
		if ( $client->open_extension( $settings, 2.0 ) || $client->open_socket( $settings, 2.0 ) ) {
			return $client;
		}
		return null;
	}

	/**
	 * Connects through the extension.
	 *
	 * @param array $settings Settings.
	 * @param float $timeout  Connect time-out in seconds.
	 * @return bool
	 */
	private function open_extension( $settings, $timeout ) {
		if ( ! class_exists( 'Redis' ) ) {
			return false;
		}
		try {
			$redis = new Redis();
			$host  = $settings['redis_host'];
			$ok    = self::is_socket_host( $host ) ? $redis->connect( $host, 0, $timeout ) : $redis->connect( $host, $settings['redis_port'], $timeout );
			if ( ! $ok ) {
				return false;
			}
			if ( '' !== $settings['redis_pass'] && ! $redis->auth( $settings['redis_pass'] ) ) {
				return false;
			}
			if ( $settings['redis_db'] > 0 && ! $redis->select( $settings['redis_db'] ) ) {
				return false;
			}
			$this->redis = $redis;
			return true;
		} catch ( Exception $e ) {
			return false;
		}
	}

	/**
	 * Connects through a socket with the protocol client.
	 *
	 * @param array $settings Settings.
	 * @param float $timeout  Connect time-out in seconds.
	 * @return bool
	 */
	private function open_socket( $settings, $timeout ) {
		$errno  = 0;
		$errstr = '';
		$stream = @stream_socket_client( self::address( $settings ), $errno, $errstr, $timeout );
		if ( false === $stream ) {
			return false;
		}
		stream_set_timeout( $stream, 5 );
		$this->stream = $stream;
		if ( '' !== $settings['redis_pass'] && ! $this->is_ok( $this->command( array( 'AUTH', $settings['redis_pass'] ) ) ) ) {
			$this->close();
			return false;
		}
		if ( $settings['redis_db'] > 0 && ! $this->is_ok( $this->command( array( 'SELECT', $settings['redis_db'] ) ) ) ) {
			$this->close();
			return false;
		}
		return true;
	}

	/**
	 * Whether a host is a unix socket path.
	 *
	 * @param string $host Configured host.
	 * @return bool
	 */
	public static function is_socket_host( $host ) {
		return '' !== $host && '/' === $host[0];
	}

	/**
	 * The stream address of the configured server.
	 *
	 * @param array $settings Settings.
	 * @return string
	 */
	public static function address( $settings ) {
		$host = $settings['redis_host'];
		if ( self::is_socket_host( $host ) ) {
			return 'unix://' . $host;
		}
		return 'tcp://' . ( false !== strpos( $host, ':' ) ? '[' . $host . ']' : $host ) . ':' . (int) $settings['redis_port'];
	}

	/**
	 * Whether a reply is a status reply of success.
	 *
	 * @param mixed $reply Reply.
	 * @return bool
	 */
	private function is_ok( $reply ) {
		return 'OK' === $reply;
	}

	/**
	 * Ends the connection.
	 */
	public function close() {
		if ( null !== $this->redis ) {
			try {
				$this->redis->close();
			} catch ( Exception $e ) {
				unset( $e );
			}
			$this->redis = null;
		}
		if ( null !== $this->stream ) {
			fclose( $this->stream );
			$this->stream = null;
		}
	}

	/**
	 * Runs one command.
	 *
	 * @param array $args Command and arguments.
	 * @return mixed The reply (string, integer, array or null), false on failure.
	 */
	public function command( $args ) {
		if ( null !== $this->redis ) {
			try {
				return $this->redis->rawCommand( ...$args );
			} catch ( Exception $e ) {
				return false;
			}
		}
		if ( null === $this->stream ) {
			return false;
		}
		$out = '*' . count( $args ) . "\r\n";
		foreach ( $args as $arg ) {
			$arg  = (string) $arg;
			$out .= '$' . strlen( $arg ) . "\r\n" . $arg . "\r\n";
		}
		$total = strlen( $out );
		for ( $done = 0; $done < $total; $done += $written ) {
			$written = fwrite( $this->stream, substr( $out, $done ) );
			if ( false === $written || 0 === $written ) {
				return false;
			}
		}
		return $this->read_reply();
	}

	/**
	 * Reads one reply of any type.
	 *
	 * @return mixed
	 */
	private function read_reply() {
		$line = fgets( $this->stream );
		if ( false === $line || strlen( $line ) < 3 ) {
			return false;
		}
		$line = rtrim( $line, "\r\n" );
		$type = $line[0];
		$rest = substr( $line, 1 );
		switch ( $type ) {
			case '+':
				return $rest;
			case ':':
				return (int) $rest;
			case '$':
				$length = (int) $rest;
				if ( $length < 0 ) {
					return null;
				}
				$data = '';
				$left = $length + 2;
				while ( $left > 0 ) {
					$chunk = fread( $this->stream, min( 8192, $left ) );
					if ( false === $chunk || '' === $chunk ) {
						return false;
					}
					$data .= $chunk;
					$left -= strlen( $chunk );
				}
				return substr( $data, 0, $length );
			case '*':
				$count = (int) $rest;
				if ( $count < 0 ) {
					return null;
				}
				$items = array();
				for ( $i = 0; $i < $count; $i++ ) {
					$item = $this->read_reply();
					if ( false === $item ) {
						return false;
					}
					$items[] = $item;
				}
				return $items;
			default:
				return false;
		}
	}

	/**
	 * The pattern of this site's keys: the prefix followed by the 32 hexadecimal digits of the
	 * digest, so that a site whose prefix begins with this one keeps its keys.
	 *
	 * @param string $prefix Clean prefix (letters, digits, "_" and "-": nothing a pattern reads).
	 * @return string
	 */
	public static function key_pattern( $prefix ) {
		return $prefix . str_repeat( '[0-9a-f]', 32 );
	}

	/**
	 * Calls back with each batch of this site's keys, found with SCAN.
	 *
	 * @param string   $prefix Clean prefix.
	 * @param callable $each   Receives an array of keys.
	 * @return bool False when a step failed.
	 */
	public function scan( $prefix, $each ) {
		$cursor = '0';
		do {
			$reply = $this->command( array( 'SCAN', $cursor, 'MATCH', self::key_pattern( $prefix ), 'COUNT', 1000 ) );
			if ( ! is_array( $reply ) || 2 !== count( $reply ) || ! is_array( $reply[1] ) ) {
				return false;
			}
			$cursor = (string) $reply[0];
			if ( array() !== $reply[1] ) {
				call_user_func( $each, array_map( 'strval', $reply[1] ) );
			}
		} while ( '0' !== $cursor );
		return true;
	}

	/**
	 * Deletes this site's keys.
	 *
	 * @param string $prefix Clean prefix.
	 * @return bool
	 */
	public function delete_matching( $prefix ) {
		$client = $this;
		return $this->scan(
			$prefix,
			function ( $keys ) use ( $client ) {
				$client->command( array_merge( array( 'DEL' ), $keys ) );
			}
		);
	}

	/**
	 * The number of this site's keys.
	 *
	 * @param string $prefix Clean prefix.
	 * @return int
	 */
	public function count_matching( $prefix ) {
		$count = 0;
		$this->scan(
			$prefix,
			function ( $keys ) use ( &$count ) {
				$count += count( $keys );
			}
		);
		return $count;
	}

	/**
	 * This site's keys with their remaining lifetimes in seconds, sorted by key, at most $limit.
	 *
	 * @param string $prefix Clean prefix.
	 * @param int    $limit  Most keys to return.
	 * @return array Key => seconds (negative: no expiry).
	 */
	public function keys_with_lifetimes( $prefix, $limit ) {
		$keys = array();
		$this->scan(
			$prefix,
			function ( $batch ) use ( &$keys ) {
				foreach ( $batch as $key ) {
					$keys[ $key ] = true;
				}
			}
		);
		ksort( $keys, SORT_STRING );
		$result = array();
		foreach ( array_slice( array_keys( $keys ), 0, $limit ) as $key ) {
			$ttl = $this->command( array( 'TTL', $key ) );
			if ( is_int( $ttl ) && -2 !== $ttl ) {
				$result[ $key ] = $ttl;
			}
		}
		return $result;
	}

	/**
	 * The connection test of the settings page.
	 *
	 * @param array $settings Settings.
	 * @return array Whether it connected, and the message.
	 */
	public static function test_connection( $settings ) {
		if ( class_exists( 'Redis' ) ) {
			try {
				$redis = new Redis();
				$host  = $settings['redis_host'];
				$ok    = self::is_socket_host( $host ) ? $redis->connect( $host, 0, 1.5 ) : $redis->connect( $host, $settings['redis_port'], 1.5 );
				if ( ! $ok ) {
					return array( false, 'Connection failed' );
				}
				if ( '' !== $settings['redis_pass'] ) {
					$redis->auth( $settings['redis_pass'] );
				}
				if ( $settings['redis_db'] > 0 ) {
					$redis->select( $settings['redis_db'] );
				}
				$redis->ping();
				$redis->close();
				return array( true, 'Connected successfully (using PHP Redis extension).' );
			} catch ( Exception $e ) {
				return array( false, $e->getMessage() );
			}
		}
		$errno  = 0;
		$errstr = '';
		$stream = @stream_socket_client( self::address( $settings ), $errno, $errstr, 1.5 );
		if ( false === $stream ) {
			return array( false, sprintf( 'Connection failed: %s (%d)', $errstr, $errno ) );
		}
		stream_set_timeout( $stream, 2 );
		if ( '' !== $settings['redis_pass'] ) {
			$pass = (string) $settings['redis_pass'];
			fwrite( $stream, "*2\r\n\$4\r\nAUTH\r\n\$" . strlen( $pass ) . "\r\n" . $pass . "\r\n" );
			$reply = (string) fgets( $stream );
			// Redis 6 and later answer a wrong password with -WRONGPASS, older ones with -ERR.
			if ( '' === $reply || '-' === $reply[0] ) {
				fclose( $stream );
				return array( false, 'Authentication failed (incorrect password).' );
			}
		}
		fclose( $stream );
		return array( true, 'Connected successfully (using PHP raw sockets).' );
	}
}

/**
 * A lifetime for the key table: seconds, with minutes and seconds from one minute on.
 *
 * @param int $seconds Remaining lifetime; negative for none.
 * @return string
 */
function wp_redis_cache_format_lifetime( $seconds ) {
	if ( $seconds < 0 ) {
		return __( 'No expiry', 'wp-redis-plugin' );
	}
	if ( $seconds < 60 ) {
		return sprintf( '%ds', $seconds );
	}
	return sprintf( '%ds (%dm %ds)', $seconds, intdiv( $seconds, 60 ), $seconds % 60 );
}

/**
 * One row of the status board.
 *
 * @param string $label Label.
 * @param string $value Value (plain text).
 * @param bool   $good  Whether the value is the wanted state.
 */
function wp_redis_cache_status_row( $label, $value, $good ) {
	printf(
		'<tr><th scope="row">%s</th><td><span style="color:%s">%s</span></td></tr>',
		esc_html( $label ),
		esc_attr( $good ? '#008a20' : '#d63638' ),
		esc_html( $value )
	);
}

/**
 * Most keys the table of the settings page lists.
 */
const WP_REDIS_CACHE_TABLE_LIMIT = 500;

/**
 * The settings page: status board, purge button, settings form, warmer and key table.
 */
function wp_redis_cache_settings_page() {
	if ( ! current_user_can( 'manage_options' ) ) {
		wp_die( esc_html__( 'You do not have permission to change these settings.', 'wp-redis-plugin' ) );
	}
	$purged = false;
	if ( isset( $_POST['wp_redis_cache_purge'] ) ) {
		check_admin_referer( 'wp_redis_cache_purge_nonce' );
		wp_redis_cache_purge_all();
		$purged = true;
	}
	$settings  = wp_redis_cache_settings();
	$is_redis  = 'redis' === $settings['driver'];
	$client    = $is_redis ? Korvel_Page_Cache_Redis::open( $settings ) : null;
	$connected = $is_redis ? Korvel_Page_Cache_Redis::test_connection( $settings ) : array( false, '' );
	if ( $is_redis ) {
		$count = null === $client ? 0 : $client->count_matching( $settings['prefix'] );
	} else {
		$files = glob( wp_redis_cache_store_dir() . '/*.html' );
		$count = is_array( $files ) ? count( $files ) : 0;
	}
	$has_pass = '' !== (string) get_option( 'wp_redis_cache_pass', '' );
	?>
	<div class="wrap">
		<h1><?php echo esc_html__( 'Korvel Page Cache Settings', 'wp-redis-plugin' ); ?></h1>
		<?php if ( $purged ) : ?>
			<div class="notice notice-success is-dismissible"><p><?php echo esc_html__( 'Cache cleared successfully!', 'wp-redis-plugin' ); ?></p></div>
		<?php endif; ?>

		<h2><?php echo esc_html__( 'Status', 'wp-redis-plugin' ); ?></h2>
		<table class="form-table" role="presentation"><tbody>
			<?php
			$wp_cache_on = defined( 'WP_CACHE' ) && true === WP_CACHE;
			wp_redis_cache_status_row( __( 'WP_CACHE', 'wp-redis-plugin' ), $wp_cache_on ? __( 'On', 'wp-redis-plugin' ) : __( 'Off', 'wp-redis-plugin' ), $wp_cache_on );
			$dropin = file_exists( wp_redis_cache_dropin_path() );
			wp_redis_cache_status_row( __( 'Drop-in (advanced-cache.php)', 'wp-redis-plugin' ), $dropin ? __( 'Installed', 'wp-redis-plugin' ) : __( 'Missing', 'wp-redis-plugin' ), $dropin );
			wp_redis_cache_status_row( __( 'Driver', 'wp-redis-plugin' ), strtoupper( $settings['driver'] ), true );
			wp_redis_cache_status_row( __( 'Cached pages', 'wp-redis-plugin' ), (string) $count, true );
			if ( $is_redis ) {
				wp_redis_cache_status_row( __( 'Redis connection', 'wp-redis-plugin' ), $connected[1], $connected[0] );
			}
			?>
		</tbody></table>

		<form method="post" action="">
			<?php wp_nonce_field( 'wp_redis_cache_purge_nonce' ); ?>
			<p><button type="submit" name="wp_redis_cache_purge" value="1" class="button button-secondary"><?php echo esc_html__( 'Purge the whole cache', 'wp-redis-plugin' ); ?></button></p>
		</form>

		<h2><?php echo esc_html__( 'Settings', 'wp-redis-plugin' ); ?></h2>
		<form method="post" action="options.php">
			<?php settings_fields( 'wp_redis_cache_group' ); ?>
			<table class="form-table" role="presentation"><tbody>
				<tr><th scope="row"><label for="wp_redis_cache_enabled"><?php echo esc_html__( 'Enable caching', 'wp-redis-plugin' ); ?></label></th>
					<td><input type="checkbox" id="wp_redis_cache_enabled" name="wp_redis_cache_enabled" value="1" <?php checked( $settings['enabled'] ); ?> /></td></tr>
				<tr><th scope="row"><label for="wp_redis_cache_driver"><?php echo esc_html__( 'Driver', 'wp-redis-plugin' ); ?></label></th>
					<td><select id="wp_redis_cache_driver" name="wp_redis_cache_driver">
						<option value="redis" <?php selected( $settings['driver'], 'redis' ); ?>><?php echo esc_html__( 'Redis', 'wp-redis-plugin' ); ?></option>
						<option value="file" <?php selected( $settings['driver'], 'file' ); ?>><?php echo esc_html__( 'Files', 'wp-redis-plugin' ); ?></option>
					</select></td></tr>
				<tr><th scope="row"><label for="wp_redis_cache_ttl"><?php echo esc_html__( 'Lifetime (seconds)', 'wp-redis-plugin' ); ?></label></th>
					<td><input type="number" min="1" id="wp_redis_cache_ttl" name="wp_redis_cache_ttl" value="<?php echo esc_attr( (string) $settings['ttl'] ); ?>" class="small-text" /></td></tr>
				<tr><th scope="row"><label for="wp_redis_cache_prefix"><?php echo esc_html__( 'Key prefix', 'wp-redis-plugin' ); ?></label></th>
					<td><input type="text" id="wp_redis_cache_prefix" name="wp_redis_cache_prefix" value="<?php echo esc_attr( $settings['prefix'] ); ?>" class="regular-text" pattern="[A-Za-z0-9_\-]+" />
					<p class="description"><?php echo esc_html__( 'Letters, digits, "_" and "-" only.', 'wp-redis-plugin' ); ?></p></td></tr>
			</tbody>
			<tbody id="wp-redis-cache-redis-fields"<?php echo $is_redis ? '' : ' style="display:none"'; ?>>
				<tr><th scope="row"><label for="wp_redis_cache_host"><?php echo esc_html__( 'Redis host', 'wp-redis-plugin' ); ?></label></th>
					<td><input type="text" id="wp_redis_cache_host" name="wp_redis_cache_host" value="<?php echo esc_attr( $settings['redis_host'] ); ?>" class="regular-text" /></td></tr>
				<tr><th scope="row"><label for="wp_redis_cache_port"><?php echo esc_html__( 'Redis port', 'wp-redis-plugin' ); ?></label></th>
					<td><input type="number" min="0" max="65535" id="wp_redis_cache_port" name="wp_redis_cache_port" value="<?php echo esc_attr( (string) $settings['redis_port'] ); ?>" class="small-text" /></td></tr>
				<tr><th scope="row"><label for="wp_redis_cache_pass"><?php echo esc_html__( 'Redis password', 'wp-redis-plugin' ); ?></label></th>
					<td><input type="password" id="wp_redis_cache_pass" name="wp_redis_cache_pass" value="" autocomplete="new-password" class="regular-text" />
					<p class="description">
					<?php
					if ( $has_pass ) {
						echo esc_html__( 'A password is stored. Leave the field empty to keep it.', 'wp-redis-plugin' );
						?>
						<label><input type="checkbox" name="wp_redis_cache_pass_clear" value="1" /> <?php echo esc_html__( 'Remove the stored password', 'wp-redis-plugin' ); ?></label>
						<?php
					} else {
						echo esc_html__( 'No password is stored.', 'wp-redis-plugin' );
					}
					?>
					</p></td></tr>
				<tr><th scope="row"><label for="wp_redis_cache_db"><?php echo esc_html__( 'Redis database', 'wp-redis-plugin' ); ?></label></th>
					<td><input type="number" min="0" id="wp_redis_cache_db" name="wp_redis_cache_db" value="<?php echo esc_attr( (string) $settings['redis_db'] ); ?>" class="small-text" /></td></tr>
			</tbody>
			<tbody>
				<tr><th scope="row"><label for="wp_redis_cache_exclusions"><?php echo esc_html__( 'Never cache addresses containing', 'wp-redis-plugin' ); ?></label></th>
					<td><textarea id="wp_redis_cache_exclusions" name="wp_redis_cache_exclusions" rows="8" class="large-text code"><?php echo esc_textarea( implode( "\n", $settings['excluded_paths'] ) ); ?></textarea>
					<p class="description"><?php echo esc_html__( 'One per line.', 'wp-redis-plugin' ); ?></p></td></tr>
			</tbody></table>
			<?php submit_button(); ?>
		</form>

		<h2><?php echo esc_html__( 'Cache warmer', 'wp-redis-plugin' ); ?></h2>
		<p><?php echo esc_html__( 'Visits the home page and every published post and page so that they are cached.', 'wp-redis-plugin' ); ?></p>
		<p><button type="button" id="wp-redis-cache-warm" class="button button-primary"><?php echo esc_html__( 'Warm the cache', 'wp-redis-plugin' ); ?></button></p>
		<div id="wp-redis-cache-warm-progress" style="display:none">
			<p id="wp-redis-cache-warm-status"></p>
			<div style="background:#dcdcde;height:12px;max-width:600px"><div id="wp-redis-cache-warm-bar" style="background:#2271b1;height:12px;width:0"></div></div>
			<div id="wp-redis-cache-warm-result"></div>
		</div>

		<?php if ( $is_redis && null !== $client ) : ?>
			<?php $lifetimes = $client->keys_with_lifetimes( $settings['prefix'], WP_REDIS_CACHE_TABLE_LIMIT ); ?>
			<h2><?php echo esc_html__( 'Cached keys', 'wp-redis-plugin' ); ?></h2>
			<?php if ( $count > WP_REDIS_CACHE_TABLE_LIMIT ) : ?>
				<p><?php echo esc_html( sprintf( /* translators: %d: number of keys shown */ __( 'The first %d keys by name.', 'wp-redis-plugin' ), WP_REDIS_CACHE_TABLE_LIMIT ) ); ?></p>
			<?php endif; ?>
			<table class="widefat striped"><thead><tr><th><?php echo esc_html__( 'Key', 'wp-redis-plugin' ); ?></th><th><?php echo esc_html__( 'Expires in', 'wp-redis-plugin' ); ?></th></tr></thead><tbody>
			<?php foreach ( $lifetimes as $key => $seconds ) : ?>
				<tr><td><code><?php echo esc_html( $key ); ?></code></td><td><?php echo esc_html( wp_redis_cache_format_lifetime( $seconds ) ); ?></td></tr>
			<?php endforeach; ?>
			<?php if ( array() === $lifetimes ) : ?>
				<tr><td colspan="2"><?php echo esc_html__( 'No cached pages.', 'wp-redis-plugin' ); ?></td></tr>
			<?php endif; ?>
			</tbody></table>
		<?php endif; ?>
	</div>
	<?php
	if ( null !== $client ) {
		$client->close();
	}
	wp_redis_cache_settings_script();
}

/**
 * The settings page's script: the Redis fields follow the driver selector, and the warmer asks
 * for the addresses and then fetches them one after the other.
 */
function wp_redis_cache_settings_script() {
	$data = array(
		'ajaxUrl' => admin_url( 'admin-ajax.php' ),
		'nonce'   => wp_create_nonce( 'wp_redis_warm_nonce' ),
		'texts'   => array(
			'loading' => __( 'Collecting addresses…', 'wp-redis-plugin' ),
			'warming' => __( 'Warming %1$d of %2$d: %3$s', 'wp-redis-plugin' ),
			'done'    => __( 'Warmed %1$d addresses.', 'wp-redis-plugin' ),
			'failed'  => __( 'Failed:', 'wp-redis-plugin' ),
			'error'   => __( 'The addresses could not be collected.', 'wp-redis-plugin' ),
		),
	);
	?>
	<script>
	( function () {
		var cfg = <?php echo wp_json_encode( $data, JSON_HEX_TAG | JSON_HEX_AMP | JSON_HEX_APOS | JSON_HEX_QUOT ); ?>;
		var driver = document.getElementById( 'wp_redis_cache_driver' );
		var redisFields = document.getElementById( 'wp-redis-cache-redis-fields' );
		if ( driver && redisFields ) {
			driver.addEventListener( 'change', function () {
				redisFields.style.display = driver.value === 'redis' ? '' : 'none';
			} );
		}
		function format( text, values ) {
			return text.replace( /%(\d)\$[ds]/g, function ( all, n ) { return String( values[ n - 1 ] ); } );
		}
		function post( params ) {
			var body = new URLSearchParams( params );
			body.set( 'nonce', cfg.nonce );
			return fetch( cfg.ajaxUrl, { method: 'POST', credentials: 'same-origin', body: body } )
				.then( function ( r ) { return r.json(); } );
		}
		var button = document.getElementById( 'wp-redis-cache-warm' );
		if ( ! button ) {
			return;
		}
		button.addEventListener( 'click', function () {
			var box = document.getElementById( 'wp-redis-cache-warm-progress' );
			var status = document.getElementById( 'wp-redis-cache-warm-status' );
			var bar = document.getElementById( 'wp-redis-cache-warm-bar' );
			var result = document.getElementById( 'wp-redis-cache-warm-result' );
			button.disabled = true;
			box.style.display = '';
			result.textContent = '';
			bar.style.width = '0';
			status.textContent = cfg.texts.loading;
			post( { action: 'wp_redis_cache_get_urls' } ).then( function ( answer ) {
				if ( ! answer || ! answer.success || ! Array.isArray( answer.data ) ) {
					throw new Error( 'urls' );
				}
				var urls = answer.data;
				var failed = [];
				var warmed = 0;
				function next( i ) {
					if ( i >= urls.length ) {
						status.textContent = format( cfg.texts.done, [ warmed ] );
						if ( failed.length ) {
							var title = document.createElement( 'p' );
							title.textContent = cfg.texts.failed;
							var list = document.createElement( 'ul' );
							failed.forEach( function ( u ) {
								var item = document.createElement( 'li' );
								item.textContent = u;
								list.appendChild( item );
							} );
							result.appendChild( title );
							result.appendChild( list );
						}
						button.disabled = false;
						return;
					}
					status.textContent = format( cfg.texts.warming, [ i + 1, urls.length, urls[ i ] ] );
					bar.style.width = Math.round( ( i / urls.length ) * 100 ) + '%';
					post( { action: 'wp_redis_cache_warm_single', url: urls[ i ] } ).then( function ( one ) {
						if ( one && one.success && one.data && one.data.status > 0 && one.data.status < 400 ) {
							warmed++;
						} else {
							failed.push( urls[ i ] );
						}
					}, function () {
						failed.push( urls[ i ] );
					} ).then( function () {
						bar.style.width = Math.round( ( ( i + 1 ) / urls.length ) * 100 ) + '%';
						next( i + 1 );
					} );
				}
				next( 0 );
			} ).catch( function () {
				status.textContent = cfg.texts.error;
				button.disabled = false;
			} );
		} );
	} )();
	</script>
	<?php
}
